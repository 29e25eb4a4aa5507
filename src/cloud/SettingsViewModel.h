#pragma once
// What the settings screen does beyond its cards: launching at login through the one login
// item, "Check for Updates" through the one update controller, and signing out. The launch
// sequence registers the application's login item and update controller here; without them
// the switch only stores the setting and the update row does nothing. Main thread only.
#include <QObject>
#include <QPointer>

class AuthViewModel;
class LoginItem;
class UpdateController;
class UserPreferences;

class SettingsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)

public:
    // Null collaborators mean the application's (UserPreferences::shared(), and the login
    // item and update controller registered by setApplicationServices).
    struct Environment {
        AuthViewModel* auth = nullptr;
        UserPreferences* preferences = nullptr;
        LoginItem* loginItem = nullptr;
        UpdateController* updates = nullptr;
    };

    explicit SettingsViewModel(Environment env, QObject* parent = nullptr);

    // Set once by the launch sequence; neither is owned.
    static void setApplicationServices(LoginItem* loginItem, UpdateController* updates);

    // The stored setting, shown as off while the user has turned the autostart entry off
    // outside the program.
    bool launchAtLogin() const;
    // Stores the choice, then registers or removes the login item (replacing an entry the
    // user hid). A failure is logged by the login item; the setting keeps the choice, so the
    // next launch tries again.
    void setLaunchAtLogin(bool on);

    // Whether there is a started update controller to ask.
    bool canCheckForUpdates() const;
    void checkForUpdates();

    // Signs out; a failure is logged as "Sign out error: " and the message.
    void signOut();

signals:
    void launchAtLoginChanged();

private:
    LoginItem* loginItem() const;
    UpdateController* updates() const;

    QPointer<AuthViewModel> m_auth;
    UserPreferences* m_preferences;
    LoginItem* m_loginItem;
    QPointer<UpdateController> m_updates;
};
