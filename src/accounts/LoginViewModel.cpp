/*
 * Holds the state of an e-mail and password sign-in and registration form, and runs those two
 * requests against an auth service. Each setter stores a value and emits its change signal only
 * when the value really changes. login and registerUser start an asynchronous call and report the
 * outcome through showMessage. A successful call writes the signed-in status to an INI settings
 * file, and status() reads that value back from the file on every call rather than caching it.
 */
#include "accounts/LoginViewModel.h"

#include "model/SettingsPath.h"
#include "platform/log/Log.h"

#include <QSettings>

// A null auth falls back to AuthService::shared() and an empty path to settingsFilePath(). Both
// are resolved once, here, and kept for the object's life.
LoginViewModel::LoginViewModel(AuthService* auth, const QString& settingsFile, QObject* parent)
    : QObject(parent)
    , m_auth(auth ? auth : AuthService::shared())
    , m_settingsFile(settingsFile.isEmpty() ? settingsFilePath() : settingsFile)
{
}

bool LoginViewModel::status() const
{
    QSettings s(m_settingsFile, QSettings::IniFormat);
    const QVariant v = s.value(QLatin1String(kStatusKey));
    // A value read back from an INI file comes back as text, so the string "true" is accepted as
    // well as a real bool. A missing key gives an invalid variant whose text is empty, so status
    // is false.
    return v.typeId() == QMetaType::Bool ? v.toBool() : v.toString() == QLatin1String("true");
}

void LoginViewModel::setStatus(bool v)
{
    {
        // The inner scope destroys the QSettings object, which writes the value out before
        // statusChanged is emitted. A listener that calls status() then reads the new value from
        // the file.
        QSettings s(m_settingsFile, QSettings::IniFormat);
        s.setValue(QLatin1String(kStatusKey), v);
    }
    emit statusChanged();
}

void LoginViewModel::login()
{
    setIsLoading(true);
    // The callback can arrive after this object is deleted. The QPointer then reads null and the
    // callback does nothing.
    QPointer<LoginViewModel> self(this);
    m_auth->signIn(m_userName, m_password, [self](const std::optional<User>& user, const std::optional<AuthError>& error) {
        if (!self)
            return;
        // An error wins over a user. When neither is given, the generic retry text is shown.
        if (error) {
            self->showMessage(error->localizedDescription());
        } else if (user) {
            logLine(QStringLiteral("Success logging in"));
            self->setStatus(true);
        } else {
            self->showMessage(QStringLiteral("Please try again or later"));
        }
    });
}

void LoginViewModel::registerUser()
{
    // The exact, case-sensitive comparison runs before loading starts, so a mismatch never reaches
    // the service. Two empty passwords count as a match and go on.
    if (m_reEnterPassword != m_registerPassword) {
        showMessage(QStringLiteral("The passwords do not match"));
        return;
    }
    setIsLoading(true);
    QPointer<LoginViewModel> self(this);
    m_auth->createUser(m_registerUserName, m_registerPassword,
                       [self](const std::optional<User>& user, const std::optional<AuthError>& error) {
        if (!self)
            return;
        if (error) {
            self->showMessage(error->localizedDescription());
        } else if (user) {
            logLine(QStringLiteral("Success registering"));
            self->showMessage(QStringLiteral("Account created successfully"));
            // Registering does not sign the person in. It writes status false and emits
            // statusChanged.
            self->setStatus(false);
        } else {
            self->showMessage(QStringLiteral("Please try again or later"));
        }
    });
}

void LoginViewModel::showMessage(const QString& message)
{
    // errorMsgChanged fires only when the text differs, but the show flag is toggled for every
    // message.
    if (m_errorMsg != message) {
        m_errorMsg = message;
        emit errorMsgChanged();
    }
    // Flipped, not set: a message arriving while the last is still shown turns it off.
    setShowError(!m_showError);
}


// Like every setter here, an equal value returns early, so no change signal is emitted.
void LoginViewModel::setUserName(const QString& v)
{
    if (m_userName == v)
        return;
    m_userName = v;
    emit userNameChanged();
}
void LoginViewModel::setPassword(const QString& v)
{
    if (m_password == v)
        return;
    m_password = v;
    emit passwordChanged();
}
void LoginViewModel::setIsNewUser(bool v)
{
    if (m_isNewUser == v)
        return;
    m_isNewUser = v;
    emit isNewUserChanged();
}
void LoginViewModel::setRegisterUserName(const QString& v)
{
    if (m_registerUserName == v)
        return;
    m_registerUserName = v;
    emit registerUserNameChanged();
}
void LoginViewModel::setRegisterPassword(const QString& v)
{
    if (m_registerPassword == v)
        return;
    m_registerPassword = v;
    emit registerPasswordChanged();
}
void LoginViewModel::setReEnterPassword(const QString& v)
{
    if (m_reEnterPassword == v)
        return;
    m_reEnterPassword = v;
    emit reEnterPasswordChanged();
}
void LoginViewModel::setShowError(bool v)
{
    if (m_showError == v)
        return;
    m_showError = v;
    emit showErrorChanged();
}
void LoginViewModel::setIsLoading(bool v)
{
    if (m_isLoading == v)
        return;
    m_isLoading = v;
    emit isLoadingChanged();
}
