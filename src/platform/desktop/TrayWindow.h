#pragma once
// The window the tray item opens: a frameless tool window of the content's size, placed next
// to the tray item and kept on its screen; it closes when it loses focus. Without a tray it is
// an ordinary titled window instead, whose close the application takes as quitting.
#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

class TrayWindow : public QWidget {
    Q_OBJECT
public:
    enum class Mode { popup, ordinary };

    TrayWindow(QWidget* content, Mode mode, QWidget* parent = nullptr);

    Mode mode() const { return m_mode; }
    // Changes the window's kind (a tray host came after the start); the window is hidden.
    void setMode(Mode mode);

    // Popup: shows the window at anchor when it is hidden, hides it when shown.
    void toggle(const QRect& anchor);
    // Shows (and raises) the window; in popup mode next to anchor.
    void present(const QRect& anchor = QRect());

    // Top-left corner for a window of `size` next to `anchor` (the tray item) on a screen whose
    // usable area is `screen`: below the item when it sits in the upper half of the screen,
    // above it otherwise, centred on it, and always inside the screen.
    static QPoint placement(const QRect& anchor, const QSize& size, const QRect& screen);

signals:
    // Ordinary mode: the user closed the window.
    void closedByUser();

protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override; // Escape closes the popup

private:
    static Qt::WindowFlags flagsFor(Mode mode);

    Mode m_mode;
    QPointer<QWidget> m_content;
    QElapsedTimer m_autoHidden; // when focus loss last hid the popup
};
