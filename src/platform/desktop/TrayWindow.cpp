#include "platform/desktop/TrayWindow.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace {
constexpr int kGap = 4;            // between the tray item and the window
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
    x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - size.width()));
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
        hide();
        return;
    }
    if (m_mode == Mode::popup && m_autoHidden.isValid() && m_autoHidden.elapsed() < kReopenGuardMs)
        return; // this click is the one that took the focus away and closed the popup
    present(anchor);
}

void TrayWindow::present(const QRect& anchor)
{
    if (m_mode == Mode::popup) {
        QRect a = anchor.isEmpty() ? QRect(QCursor::pos(), QSize(1, 1)) : anchor;
        QScreen* screen = QGuiApplication::screenAt(a.center());
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen)
            move(placement(a, size(), screen->availableGeometry()));
    }
    show();
    raise();
    activateWindow();
}

bool TrayWindow::event(QEvent* e)
{
    if (m_mode == Mode::popup && e->type() == QEvent::WindowDeactivate && isVisible()) {
        // Hiding inside the deactivation itself does not always take; do it right after.
        QTimer::singleShot(0, this, [this] {
            if (isVisible() && !isActiveWindow()) {
                hide();
                m_autoHidden.start();
            }
        });
    }
    return QWidget::event(e);
}

void TrayWindow::keyPressEvent(QKeyEvent* e)
{
    if (m_mode == Mode::popup && e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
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
