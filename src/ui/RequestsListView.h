#pragma once
// The requests tab: the signed-in user's pending incoming friend requests.
// (An empty list for now; the rows come with their own view.)
#include <QWidget>

class FriendRequestViewModel;

class RequestsListView : public QWidget {
    Q_OBJECT
public:
    // `viewModel` must outlive the view.
    explicit RequestsListView(FriendRequestViewModel* viewModel, QWidget* parent = nullptr);

private:
    FriendRequestViewModel* m_viewModel;
};
