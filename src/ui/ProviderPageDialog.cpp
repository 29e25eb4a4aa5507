#include "ui/ProviderPageDialog.h"

#include "ui/Images.h"
#include "ui/PanelKit.h"
#include "ui/Style.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

ProviderPageDialog::ProviderPageDialog(const QString& provider, const QString& server, QWidget* parent)
    : QDialog(parent)
    , m_note(new QLabel(noteText(server)))
    , m_email(new QLineEdit)
    , m_name(new QLineEdit)
    , m_photo(new QLineEdit)
    , m_buttons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel))
{
    const QString title = providerTitle(provider);
    setWindowTitle(QStringLiteral("Sign in with ") + title);

    QHBoxLayout* top = providerHeading(provider, QStringLiteral("Sign in with ") + title, devicePixelRatioF());

    m_note->setTextFormat(Qt::PlainText);
    m_note->setWordWrap(true);
    m_note->setFont(style::systemFont(12));

    m_email->setPlaceholderText(QStringLiteral("you@example.com"));
    m_name->setPlaceholderText(QStringLiteral("Your name"));
    m_photo->setPlaceholderText(QStringLiteral("https://example.com/photo.jpg (optional)"));
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("E-mail"), m_email);
    form->addRow(QStringLiteral("Display name"), m_name);
    form->addRow(QStringLiteral("Photo URL"), m_photo);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->addLayout(top);
    layout->addWidget(m_note);
    layout->addLayout(form);
    layout->addWidget(m_buttons);
    panel::fixDialogSize(this, 360);

    connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Only the e-mail field drives OK; the name and photo may stay empty. The call right after the
    // connections disables OK for the initially empty field.
    const auto check = [this] { m_buttons->button(QDialogButtonBox::Ok)->setEnabled(isComplete()); };
    connect(m_email, &QLineEdit::textChanged, this, check);
    check();
    m_email->setFocus();
}

QHBoxLayout* ProviderPageDialog::providerHeading(const QString& provider, const QString& text, qreal dpr)
{
    auto* image = new QLabel;
    image->setPixmap(Images::pixmap(provider, dpr));
    auto* heading = new QLabel(text);
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(style::systemFont(15, QFont::DemiBold));
    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    top->addWidget(image);
    top->addWidget(heading, 1);
    return top;
}

QString ProviderPageDialog::providerTitle(const QString& provider)
{
    if (provider == QLatin1String("google"))
        return QStringLiteral("Google");
    if (provider == QLatin1String("apple"))
        return QStringLiteral("Apple");
    if (provider == QLatin1String("zoho"))
        return QStringLiteral("Zoho");
    // Any other id becomes the title as given.
    return provider;
}

QString ProviderPageDialog::noteText(const QString& server)
{
    const QString where = server.isEmpty() ? QStringLiteral("on this computer") : QStringLiteral("on the cloud server ") + server;
    return QStringLiteral("Accounts are kept ") + where +
           QStringLiteral(". The same e-mail address always signs in to the same account.");
}

bool ProviderPageDialog::isComplete() const
{
    static const QRegularExpression address(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    const QString email = m_email->text().trimmed();
    return email.size() <= 320 && address.match(email).hasMatch();
}

ProviderIdentity ProviderPageDialog::identity() const
{
    return ProviderIdentity{m_email->text().trimmed(), m_name->text().trimmed(), m_photo->text().trimmed()};
}

DialogProviderPagePresenter::DialogProviderPagePresenter(QObject* parent)
    : QObject(parent)
{
}

DialogProviderPagePresenter::~DialogProviderPagePresenter()
{
    if (m_dialog) {
        // The dialog is marked before it is rejected, so a present() still waiting on it reports
        // replaced rather than cancelled.
        m_dialog->markReplaced();
        m_dialog->reject();
        delete m_dialog;
    }
}

QCoro::Task<ProviderPageResult> DialogProviderPagePresenter::present(QString provider)
{
    if (m_dialog) {
        // The open page's flow ends now, as replaced.
        QPointer<ProviderPageDialog> old = m_dialog;
        // The slot is cleared before the old page finishes, so the old flow's check of m_dialog
        // against its own dialog cannot clear the new page stored below.
        m_dialog = nullptr;
        old->markReplaced();
        old->reject();
    }
    // This catches the presenter being destroyed while the coroutine waits; m_dialog is touched
    // afterwards only if the presenter still exists.
    QPointer<DialogProviderPagePresenter> self(this);
    auto* dialog = new ProviderPageDialog(provider, m_server ? m_server() : QString());
    // The dialog must outlive its finish so that the code and identity can still be read; it is
    // freed by the deleteLater at the end.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    QPointer<ProviderPageDialog> guard(dialog);
    m_dialog = dialog;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    emit dialogShown(dialog);

    // A timeout of -1 waits without limit.
    auto finished = qCoro(dialog, &QDialog::finished, std::chrono::milliseconds{-1});
    const std::optional<int> code = co_await std::move(finished);
    ProviderPageResult result;
    // If the dialog is gone (for example, deleted by the presenter's destructor) or no result code
    // arrived, the flow ends as replaced without touching the dialog.
    if (!guard || !code) {
        result.outcome = ProviderPageResult::Outcome::replaced;
        co_return result;
    }
    if (self && m_dialog == dialog)
        m_dialog = nullptr;
    // A dialog marked as replaced wins over its result code. Accept also re-checks the address.
    // Any other ending, such as Cancel, Esc or closing the window, counts as cancelled.
    if (dialog->wasReplaced())
        result.outcome = ProviderPageResult::Outcome::replaced;
    else if (*code == QDialog::Accepted && dialog->isComplete())
        result = ProviderPageResult{ProviderPageResult::Outcome::entered, dialog->identity()};
    else
        result.outcome = ProviderPageResult::Outcome::cancelled;
    dialog->deleteLater();
    co_return result;
}

void DialogProviderPagePresenter::bringForward()
{
    // This does nothing while no page is open.
    if (!m_dialog)
        return;
    m_dialog->show();
    m_dialog->raise();
    m_dialog->activateWindow();
}
