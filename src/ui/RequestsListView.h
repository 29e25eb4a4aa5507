#pragma once
// The requests tab: the pending friend requests sent to the user, each with accept and
// reject. It draws the view model's state and forwards the two actions; a row leaves when the
// view model's listener no longer reports the request.
#include "model/FriendRequest.h"
#include "ui/PanelKit.h"

#include <QPointer>

class FriendRequestViewModel;
class QStackedLayout;
class QVBoxLayout;

// One request: the sender's initial, name and address, and the two round buttons.
class RequestRowView : public panel::HoverRow {
    Q_OBJECT
public:
    explicit RequestRowView(const FriendRequest& request, QWidget* parent = nullptr);

    const FriendRequest& request() const { return m_request; }
    panel::InitialBadge* badge() const { return m_badge; }
    panel::TextLabel* nameLabel() const { return m_name; }
    panel::TextLabel* emailLabel() const { return m_email; }
    panel::CircleButton* acceptButton() const { return m_accept; }
    panel::CircleButton* rejectButton() const { return m_reject; }

signals:
    void acceptPressed();
    void rejectPressed();

private:
    FriendRequest m_request;
    panel::InitialBadge* m_badge;
    panel::TextLabel* m_name;
    panel::TextLabel* m_email;
    panel::CircleButton* m_accept;
    panel::CircleButton* m_reject;
};

class RequestsListView : public QWidget {
    Q_OBJECT
public:
    enum class State { loading, empty, list };

    // `viewModel` must outlive the view.
    explicit RequestsListView(FriendRequestViewModel* viewModel, QWidget* parent = nullptr);

    State state() const { return m_state; }
    QList<RequestRowView*> rows() const;
    panel::EmptyState* emptyState() const { return m_empty; }

private:
    void refresh();
    void rebuildRows();

    QPointer<FriendRequestViewModel> m_viewModel;
    State m_state = State::loading;
    QStackedLayout* m_stack;
    panel::LoadingState* m_loading;
    panel::EmptyState* m_empty;
    QWidget* m_listPage;
    QVBoxLayout* m_rows;
};
