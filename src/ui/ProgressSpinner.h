#pragma once
// A small circular progress indicator in one colour, turning while shown.
#include <QColor>
#include <QWidget>

class QTimer;

class ProgressSpinner : public QWidget {
    Q_OBJECT
public:
    explicit ProgressSpinner(QColor color, int diameter = 20, QWidget* parent = nullptr);

    void setColor(const QColor& color);
    QSize sizeHint() const override { return QSize(m_diameter, m_diameter); }
    // Draws an indicator into `rect`, its leading spoke at `angle` degrees (for owners that
    // paint one themselves).
    static void paint(QPainter* p, const QRectF& rect, const QColor& color, int angle);

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void paintEvent(QPaintEvent*) override;

private:
    QColor m_color;
    int m_diameter;
    int m_angle = 0;
    QTimer* m_timer;
};
