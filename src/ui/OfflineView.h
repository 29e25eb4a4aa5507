#pragma once
// The panel's screen while there is no usable network path: symbol, title and a hint, on a
// black (dark) or off-white (light) background, 280 by 400.
#include <QWidget>

class QLabel;

class OfflineView : public QWidget {
    Q_OBJECT
public:
    explicit OfflineView(QWidget* parent = nullptr);

    static QColor backgroundColor();

protected:
    void changeEvent(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;

private:
    void applyAppearance();

    QLabel* m_symbol;
    QLabel* m_title;
    QLabel* m_hint;
};
