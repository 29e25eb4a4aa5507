/*
 * Builds the wait dialog (a provider heading, a plain-text note and a right-aligned Cancel) and a
 * presenter that keeps every open dialog under an int id counted up from 1. showWaiting makes and
 * shows a dialog and returns its id. A rejection of that dialog removes it and then runs the
 * flow's cancel callback, while closeWaiting removes it without cancelling. Entries are QPointers,
 * so a dialog destroyed elsewhere leaves a null entry that bringForward and closeWaiting skip.
 */
#include "ui/BrowserWaitDialog.h"

#include "ui/PanelKit.h"
#include "ui/ProviderPageDialog.h"
#include "ui/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

BrowserWaitDialog::BrowserWaitDialog(const QString& provider, QWidget* parent)
    : QDialog(parent)
    , m_cancel(new QPushButton(QStringLiteral("Cancel")))
{
    const QString title = ProviderPageDialog::providerTitle(provider);
    setWindowTitle(QStringLiteral("Sign in with ") + title);

    QHBoxLayout* top = ProviderPageDialog::providerHeading(provider, QStringLiteral("Continue in your browser"),
                                                           devicePixelRatioF());

    auto* note = new QLabel(QStringLiteral("Sign in to %1 on the page that opened in your web browser. "
                                           "Brelvo continues when you are done.").arg(title));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    note->setFont(style::systemFont(12));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->addLayout(top);
    layout->addWidget(note);
    layout->addLayout(buttons);
    panel::fixDialogSize(this, 340);
    // Cancel, Escape and the window's close button all end in reject, the one signal the presenter
    // listens to.
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

DialogBrowserWaitPresenter::DialogBrowserWaitPresenter(QObject* parent)
    : QObject(parent)
{
}

DialogBrowserWaitPresenter::~DialogBrowserWaitPresenter()
{
    // The dialogs are made without a parent, so the presenter deletes any still listed; a null
    // QPointer gives delete a null pointer, which does nothing.
    for (const QPointer<BrowserWaitDialog>& d : std::as_const(m_dialogs))
        delete d.data();
}

int DialogBrowserWaitPresenter::showWaiting(const QString& provider, std::function<void()> cancelled)
{
    const int id = m_next++;
    auto* dialog = new BrowserWaitDialog(provider);
    m_dialogs.insert(id, dialog);
    // Closed by the person (Cancel, the window's close button, Escape): the flow is cancelled.
    connect(dialog, &QDialog::rejected, this, [this, id, cancelled] {
        // closeWaiting has already taken the id when the flow closed the dialog itself, so only a
        // dialog still listed cancels, and it cancels once.
        if (!m_dialogs.contains(id))
            return;
        closeWaiting(id);
        cancelled();
    });
    dialog->show();
    dialog->raise();
    emit dialogShown(dialog);
    return id;
}

void DialogBrowserWaitPresenter::closeWaiting(int id)
{
    const QPointer<BrowserWaitDialog> dialog = m_dialogs.take(id);
    if (!dialog)
        return;
    dialog->hide();
    // deleteLater rather than delete, because this can run from inside the dialog's own rejected
    // signal.
    dialog->deleteLater();
}

void DialogBrowserWaitPresenter::bringForward()
{
    for (const QPointer<BrowserWaitDialog>& d : std::as_const(m_dialogs)) {
        if (!d)
            continue;
        d->show();
        d->raise();
        d->activateWindow();
    }
}
