#include "ui/RequestsListView.h"

RequestsListView::RequestsListView(FriendRequestViewModel* viewModel, QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel)
{
}
