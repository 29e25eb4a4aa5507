#include "platform/desktop/TrayWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace {
constexpr int kGap = 4;            // between the tray item and the window
constexpr int kEdgeMargin = 8;     // between the window and the screen's side edges
constexpr int kReopenGuardMs = 300; // a click that just closed the popup does not reopen it
} // namespace

Qt::WindowFlags TrayWindow::flagsFor(Mode mode)
{
    return mode == Mode::popup ? Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                               : Qt::WindowFlags(Qt::Window);
}

TrayWindow::TrayWindow(QWidget* content, Mode mode, QWidget* parent)
    : QWidget(parent), m_mode(mode), m_content(content)
{
    setWindowFlags(flagsFor(mode));
    setWindowTitle(QStringLiteral("Brelvo"));
    setFocusPolicy(Qt::ClickFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
    setFixedSize(content->size().isEmpty() ? content->sizeHint() : content->size());
}

QPoint TrayWindow::placement(const QRect& anchor, const QSize& size, const QRect& screen)
{
    int x = anchor.center().x() - size.width() / 2;
    const bool upper = anchor.center().y() < screen.center().y();
    int y = upper ? anchor.bottom() + 1 + kGap : anchor.top() - kGap - size.height();
    // Off the side edges where the screen has room for the margin, else as far in as it goes.
    const int margin = screen.width() >= size.width() + 2 * kEdgeMargin ? kEdgeMargin : 0;
    x = std::clamp(x, screen.left() + margin, std::max(screen.left(), screen.right() + 1 - margin - size.width()));
    y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height()));
    return QPoint(x, y);
}

void TrayWindow::setMode(Mode mode)
{
    hide();
    if (mode == m_mode)
        return;
    m_mode = mode;
    setWindowFlags(flagsFor(mode));
}

void TrayWindow::toggle(const QRect& anchor)
{
    if (isVisible()) {
        m_returnAfterDialogs = false;
        hide();
        return;
    }
    if (m_mode == Mode::popup && m_autoHidden.isValid() && m_autoHidden.elapsed() < kReopenGuardMs)
        return; // this click is the one that took the focus away and closed the popup
    present(anchor);
}

void TrayWindow::present(const QRect& anchor)
{
    m_returnAfterDialogs = false;
    if (m_mode == Mode::popup) {
        if (!anchor.isEmpty())
            m_anchor = anchor;
        QRect a = anchor.isEmpty() ? QRect(QCursor::pos(), QSize(1, 1)) : anchor;
        QScreen* screen = QGuiApplication::screenAt(a.center());
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen)
            move(placement(a, size(), screen->availableGeometry()));
    }
    // Without a field of its own to type into, the window itself takes the focus: no button
    // wears a focus ring just because the window opened.
    QWidget* focused = focusWidget();
    if (!focused || !focused->isVisibleTo(this))
        setFocus(Qt::OtherFocusReason);
    show();
    raise();
    activateWindow();
}

QList<QWidget*> TrayWindow::visibleOwnDialogs()
{
    QList<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = w->windowType();
        if (w->isVisible() && (type == Qt::Dialog || type == Qt::Sheet))
            out.append(w);
    }
    return out;
}

bool TrayWindow::event(QEvent* e)
{
    if (m_mode == Mode::popup && e->type() == QEvent::WindowDeactivate && isVisible()) {
        // Hiding inside the deactivation itself does not always take; do it right after.
        QTimer::singleShot(0, this, &TrayWindow::handleDeactivation);
    }
    return QWidget::event(e);
}

void TrayWindow::handleDeactivation()
{
    if (!isVisible() || isActiveWindow())
        return;
    const QList<QWidget*> dialogs = visibleOwnDialogs();
    if (!dialogs.isEmpty()) {
        watchDialogs(dialogs);
        QWidget* active = QApplication::activeWindow();
        if (!active || dialogs.contains(active))
            return; // one of ours has (or is about to take) the focus: the panel stays under it
        // The focus went on to another program while our dialog waits: back after it.
        m_returnAfterDialogs = true;
    }
    hide();
    m_autoHidden.start();
}

void TrayWindow::watchDialogs(const QList<QWidget*>& dialogs)
{
    for (QWidget* d : dialogs) {
        if (m_watched.contains(d))
            continue;
        m_watched.append(d);
        d->installEventFilter(this);
    }
}

bool TrayWindow::eventFilter(QObject* watched, QEvent* e)
{
    if (e->type() == QEvent::Hide || e->type() == QEvent::Close || e->type() == QEvent::Destroy)
        QTimer::singleShot(0, this, &TrayWindow::checkDialogsClosed);
    return QWidget::eventFilter(watched, e);
}

void TrayWindow::checkDialogsClosed()
{
    m_watched.removeAll(nullptr);
    const QList<QWidget*> dialogs = visibleOwnDialogs();
    if (!dialogs.isEmpty()) {
        watchDialogs(dialogs); // a dialog opened from a dialog
        return;
    }
    for (const QPointer<QWidget>& d : std::as_const(m_watched))
        d->removeEventFilter(this);
    m_watched.clear();
    if (m_mode != Mode::popup)
        return;
    if (isVisible()) {
        raise();
        activateWindow();
    } else if (m_returnAfterDialogs) {
        present(m_anchor);
    }
}

void TrayWindow::keyPressEvent(QKeyEvent* e)
{
    if (m_mode == Mode::popup && e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        m_returnAfterDialogs = false;
        hide();
        return;
    }
    QWidget::keyPressEvent(e);
}

void TrayWindow::closeEvent(QCloseEvent* e)
{
    // Closes asked for by the application (quitting closes every window) always go through.
    if (!e->spontaneous()) {
        QWidget::closeEvent(e);
        return;
    }
    if (m_mode == Mode::popup) {
        e->ignore();
        hide();
        return;
    }
    QWidget::closeEvent(e);
    emit closedByUser();
}
