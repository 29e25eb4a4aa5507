/*
 * The login item and the update controller are looked up on each call: first the one this view
 * model was given, else the process-wide one from setApplicationServices. So services registered
 * after construction are still used. The launch-at-login switch combines the stored preference
 * with the login item's hidden state.
 */
#include "cloud/SettingsViewModel.h"

#include "accounts/AuthViewModel.h"
#include "model/UserPreferences.h"
#include "platform/desktop/LoginItem.h"
#include "platform/log/Log.h"
#include "services/UpdateController.h"

namespace {

LoginItem* g_loginItem = nullptr;
// A QPointer, so a destroyed controller reads as null and canCheckForUpdates turns false.
QPointer<UpdateController> g_updates;

} // namespace

SettingsViewModel::SettingsViewModel(Environment env, QObject* parent)
    : QObject(parent)
    , m_auth(env.auth)
    , m_preferences(env.preferences ? env.preferences : UserPreferences::shared())
    , m_loginItem(env.loginItem)
    , m_updates(env.updates)
{
    // Forwards the preference's change, so a change made elsewhere updates the switch too.
    connect(m_preferences, &UserPreferences::launchAtLoginChanged, this, &SettingsViewModel::launchAtLoginChanged);
}

void SettingsViewModel::setApplicationServices(LoginItem* loginItem, UpdateController* updates)
{
    g_loginItem = loginItem;
    g_updates = updates;
}

LoginItem* SettingsViewModel::loginItem() const
{
    return m_loginItem ? m_loginItem : g_loginItem;
}

UpdateController* SettingsViewModel::updates() const
{
    return m_updates ? m_updates.data() : g_updates.data();
}

bool SettingsViewModel::launchAtLogin() const
{
    const LoginItem* item = loginItem();
    // A stored true with the entry hidden reads as false, and so does a stored false.
    return m_preferences->launchAtLogin() && !(item && item->isHidden());
}

void SettingsViewModel::setLaunchAtLogin(bool on)
{
    m_preferences->setLaunchAtLogin(on);
    if (LoginItem* item = loginItem()) {
        if (on)
            item->registerItem(LoginItem::HiddenEntry::replace);
        else
            item->unregisterItem();
    }
    // Also when the stored value stayed: a hidden entry may have been replaced.
    emit launchAtLoginChanged();
}

bool SettingsViewModel::canCheckForUpdates() const
{
    const UpdateController* u = updates();
    return u && u->canCheckForUpdates();
}

void SettingsViewModel::checkForUpdates()
{
    if (UpdateController* u = updates())
        u->checkForUpdates();
}

void SettingsViewModel::signOut()
{
    // m_auth is a QPointer: an absent or destroyed auth view model makes sign-out do nothing.
    if (!m_auth)
        return;
    if (const AuthStatus failure = m_auth->signOut())
        logLine(QStringLiteral("Sign out error: ") + failure->message);
}
