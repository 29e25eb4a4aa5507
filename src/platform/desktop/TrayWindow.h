#pragma once
// The window the tray item opens: a frameless tool window of the content's size, placed next
// to the tray item and kept on its screen; it closes when it loses focus, except to a dialog
// of the application's own: then it stays while the dialog is up (or, when the focus went on
// elsewhere, comes back once the application's dialogs have closed). Without a tray it is an
// ordinary titled window instead, whose close the application takes as quitting.
#include <QElapsedTimer>
#include <QList>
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

    // The application's own dialogs now shown (message boxes, sheets, sign-in pages).
    static QList<QWidget*> visibleOwnDialogs();

signals:
    // Ordinary mode: the user closed the window.
    void closedByUser();

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override; // Escape closes the popup

private:
    static Qt::WindowFlags flagsFor(Mode mode);
    // After a deactivation: stay for an own dialog, else hide (to return after the dialogs).
    void handleDeactivation();
    void watchDialogs(const QList<QWidget*>& dialogs);
    // Once no own dialog is shown any more, the popup shows (and takes the focus) again.
    void checkDialogsClosed();

    Mode m_mode;
    QPointer<QWidget> m_content;
    QElapsedTimer m_autoHidden; // when focus loss last hid the popup
    QRect m_anchor;             // where the popup was last shown
    // Whether the popup shows again once the application's dialogs close.
    bool m_returnAfterDialogs = false;
    QList<QPointer<QWidget>> m_watched;
};
