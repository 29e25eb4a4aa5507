#pragma once
// Signing in, or registering, with an e-mail address and a password at the auth service.
// No screen makes one; it is kept for a form that may come. Main thread only.
#include "platform/auth/AuthService.h"

#include <QObject>
#include <QPointer>
#include <QString>

class LoginViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString userName READ userName WRITE setUserName NOTIFY userNameChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(bool isNewUser READ isNewUser WRITE setIsNewUser NOTIFY isNewUserChanged)
    Q_PROPERTY(QString registerUserName READ registerUserName WRITE setRegisterUserName NOTIFY registerUserNameChanged)
    Q_PROPERTY(QString registerPassword READ registerPassword WRITE setRegisterPassword NOTIFY registerPasswordChanged)
    Q_PROPERTY(QString reEnterPassword READ reEnterPassword WRITE setReEnterPassword NOTIFY reEnterPasswordChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString errorMsg READ errorMsg NOTIFY errorMsgChanged)
    Q_PROPERTY(bool showError READ showError WRITE setShowError NOTIFY showErrorChanged)
    Q_PROPERTY(bool status READ status NOTIFY statusChanged)

public:
    // The settings key of `status` (default false).
    static constexpr const char* kStatusKey = "email_login_status";

    // Null: the shared auth service and the profile's settings file.
    explicit LoginViewModel(AuthService* auth = nullptr, const QString& settingsFile = QString(),
                            QObject* parent = nullptr);

    QString userName() const { return m_userName; }
    QString password() const { return m_password; }
    bool isNewUser() const { return m_isNewUser; }
    QString registerUserName() const { return m_registerUserName; }
    QString registerPassword() const { return m_registerPassword; }
    QString reEnterPassword() const { return m_reEnterPassword; }
    bool isLoading() const { return m_isLoading; }
    QString errorMsg() const { return m_errorMsg; }
    bool showError() const { return m_showError; }
    bool status() const;

    void setUserName(const QString& v);
    void setPassword(const QString& v);
    void setIsNewUser(bool v);
    void setRegisterUserName(const QString& v);
    void setRegisterPassword(const QString& v);
    void setReEnterPassword(const QString& v);
    void setShowError(bool v);

    // Starts an e-mail sign-in and returns at once.
    void login();
    // Checks the two registration passwords, then starts creating the account.
    // ("register" is a C++ keyword.)
    void registerUser();

signals:
    void userNameChanged();
    void passwordChanged();
    void isNewUserChanged();
    void registerUserNameChanged();
    void registerPasswordChanged();
    void reEnterPasswordChanged();
    void isLoadingChanged();
    void errorMsgChanged();
    void showErrorChanged();
    void statusChanged();

private:
    void setIsLoading(bool v);
    void showMessage(const QString& message);
    void setStatus(bool v);

    AuthService* m_auth;
    QString m_settingsFile;
    QString m_userName;
    QString m_password;
    bool m_isNewUser = false;
    QString m_registerUserName;
    QString m_registerPassword;
    QString m_reEnterPassword;
    bool m_isLoading = false;
    QString m_errorMsg;
    bool m_showError = false;
};
