/*
 * Hands out the installed ScreenLockState, or a static always-unlocked object when none is
 * installed.
 */
#include "platform/desktop/ScreenLockState.h"

#include <QPointer>

namespace {
class UnlockedState final : public ScreenLockState {
public:
    bool isScreenLocked() const override { return false; }
    bool isScreensaverActive() const override { return false; }
};

QPointer<ScreenLockState>& installed()
{
    // A QPointer turns null once the installed object is destroyed, so shared() then falls back
    // too.
    static QPointer<ScreenLockState> state;
    return state;
}
} // namespace

ScreenLockState* ScreenLockState::shared()
{
    static UnlockedState unlocked;
    ScreenLockState* state = installed().data();
    return state ? state : &unlocked;
}

void ScreenLockState::setShared(ScreenLockState* state)
{
    installed() = state;
}
