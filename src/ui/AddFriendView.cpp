#include "ui/AddFriendView.h"

AddFriendView::AddFriendView(FriendRequestViewModel* viewModel, QWidget* parent)
    : SecondaryScreen(tr("Add Friend"), parent), m_viewModel(viewModel)
{
}
