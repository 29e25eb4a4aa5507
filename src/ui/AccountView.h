#pragma once
// The account screen: the signed-in user's profile and sign-out. backPressed() is its back
// button. (For now only its frame.)
#include "ui/SecondaryScreen.h"

class AuthViewModel;

class AccountView : public SecondaryScreen {
    Q_OBJECT
public:
    // `auth` (may be null) must outlive the view.
    explicit AccountView(AuthViewModel* auth, QWidget* parent = nullptr);

private:
    AuthViewModel* m_auth;
};
