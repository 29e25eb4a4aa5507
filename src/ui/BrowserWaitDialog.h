#pragma once
// "Continue in your browser": the small note shown while a provider's page is open in the
// system browser, with Cancel. Closing it cancels too.
#include "platform/auth/BrowserFlow.h"

#include <QDialog>
#include <QHash>
#include <QObject>
#include <QPointer>

class QPushButton;

class BrowserWaitDialog : public QDialog {
    Q_OBJECT
public:
    // `provider`: "google" or "zoho".
    explicit BrowserWaitDialog(const QString& provider, QWidget* parent = nullptr);

    QPushButton* cancelButton() const { return m_cancel; }

private:
    QPushButton* m_cancel;
};

// Shows one BrowserWaitDialog per waiting flow.
class DialogBrowserWaitPresenter : public QObject, public BrowserWaitPresenter {
    Q_OBJECT
public:
    explicit DialogBrowserWaitPresenter(QObject* parent = nullptr);
    ~DialogBrowserWaitPresenter() override;

    int showWaiting(const QString& provider, std::function<void()> cancelled) override;
    void closeWaiting(int id) override;
    void bringForward() override;

    BrowserWaitDialog* dialog(int id) const { return m_dialogs.value(id); }

signals:
    void dialogShown(BrowserWaitDialog* dialog);

private:
    QHash<int, QPointer<BrowserWaitDialog>> m_dialogs;
    int m_next = 1;
};
