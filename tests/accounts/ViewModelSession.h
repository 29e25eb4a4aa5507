/*
 * Adapts AuthViewModel to SessionSource: both its session and profile-setup change signals forward
 * to changed(), and the two queries read straight from the view model, which must outlive this
 * object.
 */
#pragma once
// The root view's session, read from the auth view model.
#include "accounts/AuthViewModel.h"
#include "app/SessionSource.h"

class ViewModelSession : public SessionSource {
public:
    explicit ViewModelSession(AuthViewModel* vm)
        : m_vm(vm)
    {
        connect(vm, &AuthViewModel::userSessionChanged, this, &SessionSource::changed);
        connect(vm, &AuthViewModel::needsProfileSetupChanged, this, &SessionSource::changed);
    }
    bool hasUserSession() const override { return m_vm->isSignedIn(); }
    bool needsProfileSetup() const override { return m_vm->needsProfileSetup(); }

private:
    AuthViewModel* m_vm;
};
