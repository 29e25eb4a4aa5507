#include "ui/SettingsView.h"

#include <QPushButton>
#include <QVBoxLayout>

SettingsView::SettingsView(UserPreferences* preferences, AuthViewModel* auth, QWidget* parent)
    : SecondaryScreen(tr("Settings"), parent)
    , m_preferences(preferences)
    , m_auth(auth)
    , m_account(new QPushButton(tr("Account"), this))
{
    m_account->setFlat(true);
    body()->setContentsMargins(16, 12, 16, 12);
    body()->addWidget(m_account);
    body()->addStretch(1);
    connect(m_account, &QPushButton::clicked, this, &SettingsView::accountPressed);
}
