#pragma once
// The stand-in for a provider's sign-in page while no real provider is set up: a small dialog
// asking for the e-mail address, display name and photo address of the account, which the
// backend's emulated provider (its local issuer, or the cloud server's) signs. The same
// address always leads to the same account of that provider; the note says where accounts
// are kept.
#include "platform/auth/ProviderPage.h"

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <functional>

class QDialogButtonBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;

class ProviderPageDialog : public QDialog {
    Q_OBJECT
public:
    // `provider`: "google", "apple" or "zoho"; `server`: the cloud server that keeps the
    // accounts (empty: this computer keeps them).
    explicit ProviderPageDialog(const QString& provider, const QString& server = QString(), QWidget* parent = nullptr);

    static QString providerTitle(const QString& provider);
    static QString noteText(const QString& server);
    // The provider's image beside a heading, for the sign-in dialogs.
    static QHBoxLayout* providerHeading(const QString& provider, const QString& text, qreal dpr);

    ProviderIdentity identity() const;
    // True when the e-mail address looks like one (OK is enabled only then).
    bool isComplete() const;

    QLabel* note() const { return m_note; }
    QLineEdit* emailField() const { return m_email; }
    QLineEdit* nameField() const { return m_name; }
    QDialogButtonBox* buttons() const { return m_buttons; }

    // Closed because another page was asked for.
    void markReplaced() { m_replaced = true; }
    bool wasReplaced() const { return m_replaced; }

private:
    QLabel* m_note;
    QLineEdit* m_email;
    QLineEdit* m_name;
    QLineEdit* m_photo;
    QDialogButtonBox* m_buttons;
    bool m_replaced = false;
};

// Shows one ProviderPageDialog at a time; asking for another closes the open one, whose
// flow then ends as replaced.
class DialogProviderPagePresenter : public QObject, public ProviderPagePresenter {
    Q_OBJECT
public:
    explicit DialogProviderPagePresenter(QObject* parent = nullptr);
    ~DialogProviderPagePresenter() override;

    QCoro::Task<ProviderPageResult> present(QString provider) override;
    void bringForward() override;
    // Asked at each page for the server that keeps the accounts (empty: this computer).
    void setServer(std::function<QString()> server) { m_server = std::move(server); }

    // The open page, or null.
    ProviderPageDialog* dialog() const { return m_dialog; }

signals:
    void dialogShown(ProviderPageDialog* dialog);

private:
    QPointer<ProviderPageDialog> m_dialog;
    std::function<QString()> m_server;
};
