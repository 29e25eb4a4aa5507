/*
 * Shows the result of an update check in a small fixed-width dialog with a symbol, a title, a
 * selectable plain-text message and a default OK button that accepts. setMessage replaces the text
 * and pins the height to the new sizeHint. present keeps a single window in a QPointer and creates
 * it on first use. Because it is deleted on close, the pointer clears, and the next call builds a
 * fresh window.
 */
#include "ui/UpdateWindow.h"

#include "ui/PanelKit.h"
#include "ui/Style.h"
#include "ui/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

UpdateWindow::UpdateWindow(QWidget* parent)
    : QDialog(parent), m_message(new QLabel), m_ok(new QPushButton(QStringLiteral("OK")))
{
    setWindowTitle(kTitle);
    panel::fixedDialogFrame(this);

    auto* icon = new QLabel;
    // The symbol is rendered at the widget's device pixel ratio so it stays sharp on high-density
    // screens.
    icon->setPixmap(Symbols::pixmap(QStringLiteral("arrow.triangle.2.circlepath"), 28, style::blue(),
                                    devicePixelRatioF()));
    auto* title = new QLabel(QStringLiteral("Check for Updates"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(style::systemFont(14, QFont::DemiBold));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setFont(style::systemFont(12));
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* text = new QVBoxLayout;
    text->setSpacing(6);
    text->addWidget(title);
    text->addWidget(m_message);
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(text, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_ok);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 12);
    layout->setSpacing(14);
    layout->addLayout(top);
    layout->addLayout(buttons);
    // Making OK the default lets Return accept the dialog.
    m_ok->setDefault(true);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    // The fixed width lets the wrapped message decide the height in setMessage.
    setFixedWidth(340);
}

void UpdateWindow::setMessage(const QString& message)
{
    m_message->setText(message);
    // Pins the height to fit the newly wrapped text, so the window grows or shrinks with each
    // message.
    setFixedHeight(sizeHint().height());
}

QString UpdateWindow::message() const
{
    return m_message->text();
}

UpdateWindow* UpdateWindow::present(const QString& message)
{
    // The QPointer becomes null when WA_DeleteOnClose deletes the closed window.
    static QPointer<UpdateWindow> window;
    if (!window) {
        window = new UpdateWindow;
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    window->setMessage(message);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}
