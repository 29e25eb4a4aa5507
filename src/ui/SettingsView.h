#pragma once
// The settings screen. It asks the panel to go back, to open the account screen and to show
// a test flash with an effect. (For now only its frame and the "Account" row.)
#include "model/PingEffect.h"
#include "ui/SecondaryScreen.h"

class AuthViewModel;
class QPushButton;
class UserPreferences;

class SettingsView : public SecondaryScreen {
    Q_OBJECT
public:
    // `preferences` and `auth` (may be null) must outlive the view.
    SettingsView(UserPreferences* preferences, AuthViewModel* auth, QWidget* parent = nullptr);

    QPushButton* accountButton() const { return m_account; }

signals:
    void accountPressed();
    void testFlashPressed(PingEffect effect);

private:
    UserPreferences* m_preferences;
    AuthViewModel* m_auth;
    QPushButton* m_account;
};
