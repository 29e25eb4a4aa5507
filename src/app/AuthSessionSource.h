#pragma once
// The root view's session source over the program's one AuthViewModel.
#include "app/SessionSource.h"

#include <QPointer>

class AuthViewModel;

class AuthSessionSource final : public SessionSource {
    Q_OBJECT
public:
    // vm must outlive this source or be destroyed with it (it is held weakly).
    explicit AuthSessionSource(AuthViewModel* vm, QObject* parent = nullptr);

    bool hasUserSession() const override;
    bool needsProfileSetup() const override;

private:
    QPointer<AuthViewModel> m_vm;
};
