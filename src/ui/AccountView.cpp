#include "ui/AccountView.h"

AccountView::AccountView(AuthViewModel* auth, QWidget* parent) : SecondaryScreen(tr("Account"), parent), m_auth(auth)
{
}
