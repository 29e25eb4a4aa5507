#pragma once
// A secondary screen's frame: a header row with the round back button and a title over a
// divider, the screen's body below, on the panel background. backPressed() is the back
// button.
#include <QWidget>

class GlassBackButton;
class QLabel;
class QVBoxLayout;

class SecondaryScreen : public QWidget {
    Q_OBJECT
public:
    explicit SecondaryScreen(const QString& title, QWidget* parent = nullptr);

    GlassBackButton* backButton() const { return m_back; }
    QLabel* titleLabel() const { return m_title; }
    // Where the screen's own content goes.
    QVBoxLayout* body() const { return m_body; }
    // Puts w at the trailing end of the header row.
    void addHeaderWidget(QWidget* w);

signals:
    void backPressed();

protected:
    void paintEvent(QPaintEvent*) override;
    // Escape backs out, as the back button does.
    void keyPressEvent(QKeyEvent* e) override;

private:
    GlassBackButton* m_back;
    QLabel* m_title;
    QVBoxLayout* m_body;
    class QHBoxLayout* m_header;
};
