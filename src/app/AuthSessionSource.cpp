/*
 * Adapts AuthViewModel to SessionSource. Both answers are read live from the view model, and
 * either of its two change signals re-emits changed so the root view re-evaluates.
 */
#include "app/AuthSessionSource.h"

#include "accounts/AuthViewModel.h"

AuthSessionSource::AuthSessionSource(AuthViewModel* vm, QObject* parent) : SessionSource(parent), m_vm(vm)
{
    connect(vm, &AuthViewModel::userSessionChanged, this, &SessionSource::changed);
    connect(vm, &AuthViewModel::needsProfileSetupChanged, this, &SessionSource::changed);
}

bool AuthSessionSource::hasUserSession() const
{
    // A view model that has already been destroyed reads as signed out.
    return m_vm && m_vm->userSession().has_value();
}

bool AuthSessionSource::needsProfileSetup() const
{
    return m_vm && m_vm->needsProfileSetup();
}
