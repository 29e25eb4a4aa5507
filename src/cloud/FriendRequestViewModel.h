#pragma once
// The signed-in user's incoming friend requests, and the ways to make friends: a request to
// the account that owns a typed address, an invitation (stored, plus a mail draft) when no
// account owns it, accepting and rejecting, and after every sign-in the binding of the
// invitations sent to the user's address. One busy flag serves the listener and the three
// user operations. Main thread only.
#include "cloud/SignedInListener.h"
#include "model/FriendRequest.h"
#include "platform/cloud/CloudStore.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>

class AuthService;
class MailOpener;

class FriendRequestViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<FriendRequest> incomingRequests READ incomingRequests NOTIFY incomingRequestsChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(QString successMessage READ successMessageText NOTIFY successMessageChanged)
    Q_PROPERTY(QString invitationText READ invitationTextValue NOTIFY invitationTextChanged)

public:
    // Null collaborators mean the shared ones; an empty settings file means the profile's.
    struct Environment {
        CloudStore* db = nullptr;
        AuthService* auth = nullptr;
        MailOpener* mail = nullptr;
        QString settingsFile;
    };

    // The settings key of the download page the invitation points to.
    static constexpr const char* kDownloadPageKey = "invite_download_url";
    static QString defaultDownloadPage() { return QStringLiteral("https://brelvo.app/download"); }

    // Typed addresses longer than this are refused before the pattern is tried.
    static constexpr int kMaxAddressLength = 254;

    explicit FriendRequestViewModel(QObject* parent = nullptr);
    explicit FriendRequestViewModel(Environment env, QObject* parent = nullptr);
    ~FriendRequestViewModel() override;

    const QList<FriendRequest>& incomingRequests() const { return m_incomingRequests; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    const std::optional<QString>& successMessage() const { return m_successMessage; }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    QString successMessageText() const { return m_successMessage.value_or(QString()); }
    // The invitation to pass on by other means, held while the last invitation's mail could
    // not be handed to a mail application (the invitation itself is recorded).
    const std::optional<QString>& invitationText() const { return m_invitationText; }
    QString invitationTextValue() const { return m_invitationText.value_or(QString()); }
    bool isListening() const { return m_listener.isActive(); }

    // Trimmed and lowercased; nullopt when it is no address we accept.
    static std::optional<QString> normalizedAddress(const QString& typed);
    // One request document as the lists show it.
    static FriendRequest makeFriendRequest(const CloudDocumentSnapshot& document);
    // The mail draft of an invitation from `name` to `address`.
    static QUrl inviteMailUrl(const QString& address, const QString& name, const QString& downloadPage);
    // The same invitation as text to copy: the subject line, an empty line, the body.
    static QString inviteText(const QString& name, const QString& downloadPage);
    // The error text when no mail application took the invitation to `address`.
    static QString noMailAppMessage(const QString& address);

    // Listens to the pending requests addressed to the signed-in user (a listener held
    // before is removed first).
    virtual void startListening();
    virtual void stopListening();
    virtual QCoro::Task<> sendFriendRequest(QString email);
    virtual QCoro::Task<> sendInvite(QString email, QString fromUserId, QString fromUserName, QString fromUserEmail);
    virtual QCoro::Task<> acceptRequest(FriendRequest request);
    virtual QCoro::Task<> rejectRequest(FriendRequest request);
    // Turns the invitations sent to the user's address into requests to the account.
    // Changes nothing published; failures are only logged.
    virtual QCoro::Task<> processPendingInvites();

signals:
    void incomingRequestsChanged();
    void isLoadingChanged();
    void errorMessageChanged();
    void successMessageChanged();
    void invitationTextChanged();

private:
    void setIsLoading(bool loading);
    void setErrorMessage(const std::optional<QString>& text);
    void setSuccessMessage(const std::optional<QString>& text);
    void setInvitationText(const std::optional<QString>& text);
    void finishWithError(const QString& text);
    void showRequests(const QList<CloudDocumentSnapshot>& documents);
    // After an awaited store call: true when the caller must stop, because the view model went
    // or the call failed (then reported as prefix + the failure's description).
    template <typename T>
    static bool stopped(const QPointer<FriendRequestViewModel>& self, const CloudResult<T>& result,
                        const QString& prefix);
    // Whether a mail application took the invitation.
    QCoro::Task<bool> openInviteMail(QString address, QString name);
    QString downloadPage() const;

    QList<FriendRequest> m_incomingRequests;
    bool m_isLoading = false;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_successMessage;
    std::optional<QString> m_invitationText;
    Environment m_env;
    SignedInListener m_listener;
};
