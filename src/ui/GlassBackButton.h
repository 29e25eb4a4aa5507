#pragma once
// The round back button of secondary screens: a semibold left chevron on a faint circle
// (white 10 % in dark appearance, black 6 % in light). Only clicks inside the circle count.
#include <QAbstractButton>
#include <functional>

class GlassBackButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit GlassBackButton(std::function<void()> action = {}, QWidget* parent = nullptr);

    void setAction(std::function<void()> action) { m_action = std::move(action); }

    QSize sizeHint() const override { return QSize(32, 32); }

    // The circle's fill for the current appearance.
    static QColor circleColor();

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    std::function<void()> m_action;
};
