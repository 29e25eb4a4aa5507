#pragma once
// The add-friend screen: a request by e-mail address. backPressed() is its back button.
// (For now only its frame.)
#include "ui/SecondaryScreen.h"

class FriendRequestViewModel;

class AddFriendView : public SecondaryScreen {
    Q_OBJECT
public:
    // `viewModel` must outlive the view.
    explicit AddFriendView(FriendRequestViewModel* viewModel, QWidget* parent = nullptr);

private:
    FriendRequestViewModel* m_viewModel;
};
