#pragma once
// The embedded backend's stand-in for a provider's sign-in page: a small dialog asking for
// the e-mail address, display name and photo address of the account. The same address
// always leads to the same account of that provider.
#include "platform/auth/ProviderPage.h"

#include <QDialog>
#include <QObject>
#include <QPointer>

class QDialogButtonBox;
class QHBoxLayout;
class QLineEdit;

class ProviderPageDialog : public QDialog {
    Q_OBJECT
public:
    // `provider`: "google", "apple" or "zoho".
    explicit ProviderPageDialog(const QString& provider, QWidget* parent = nullptr);

    static QString providerTitle(const QString& provider);
    // The provider's image beside a heading, for the sign-in dialogs.
    static QHBoxLayout* providerHeading(const QString& provider, const QString& text, qreal dpr);

    ProviderIdentity identity() const;
    // True when the e-mail address looks like one (OK is enabled only then).
    bool isComplete() const;

    QLineEdit* emailField() const { return m_email; }
    QLineEdit* nameField() const { return m_name; }
    QLineEdit* photoField() const { return m_photo; }
    QDialogButtonBox* buttons() const { return m_buttons; }

    // Closed because another page was asked for.
    void markReplaced() { m_replaced = true; }
    bool wasReplaced() const { return m_replaced; }

private:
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

    // The open page, or null.
    ProviderPageDialog* dialog() const { return m_dialog; }

signals:
    void dialogShown(ProviderPageDialog* dialog);

private:
    QPointer<ProviderPageDialog> m_dialog;
};
