/*
 * Defines a request row: a badge, name and address on single lines, and accept and reject buttons
 * whose clicks the row re-emits as signals. The list view stacks loading, empty and list pages.
 * rebuildRows() recreates every row from incomingRequests() whenever they change, and refresh()
 * picks the page from the loading flag and emptiness. Each row's actions go straight to the view
 * model with a copy of that row's request.
 */
#include "ui/RequestsListView.h"

#include "cloud/FriendRequestViewModel.h"
#include "ui/PanelKeys.h"
#include "ui/Style.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

RequestRowView::RequestRowView(const FriendRequest& request, QWidget* parent)
    : panel::HoverRow(10, 120, parent)
    , m_request(request)
    , m_badge(new panel::InitialBadge(request.fromUserName, &style::purple, &style::blue))
    , m_name(new panel::TextLabel(request.fromUserName, 14, QFont::DemiBold))
    , m_email(new panel::TextLabel(request.fromUserEmail, 11, QFont::Normal, &style::secondaryText))
    , m_accept(new panel::CircleButton(QStringLiteral("checkmark"), 28, 12, &style::green, [] { return QColor(Qt::white); }))
    , m_reject(new panel::CircleButton(QStringLiteral("xmark"), 28, 12,
                                       [] { return style::withOpacity(style::red(), 0.8); },
                                       [] { return QColor(Qt::white); }))
{
    m_name->setMaxLines(1);
    m_email->setMaxLines(1);
    m_accept->setToolTip(QStringLiteral("Accept"));
    m_reject->setToolTip(QStringLiteral("Reject"));
    m_accept->setAccessibleName(QStringLiteral("Accept ") + request.fromUserName);
    m_reject->setAccessibleName(QStringLiteral("Reject ") + request.fromUserName);
    panel::setAccessible(this, QAccessible::ListItem, request.fromUserName);
    setAccessibleDescription(request.fromUserEmail);

    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(m_name);
    text->addWidget(m_email);
    // The buttons close together and to the text, so the text column holds a usual address
    // whole; a longer one is cut, and shows whole in the row's tooltip.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(0);
    row->addWidget(m_badge);
    row->addSpacing(12);
    row->addLayout(text, 1);
    row->addSpacing(8);
    row->addWidget(m_accept);
    row->addSpacing(6);
    row->addWidget(m_reject);
    setToolTip(request.fromUserEmail);

    connect(m_accept, &QAbstractButton::clicked, this, &RequestRowView::acceptPressed);
    connect(m_reject, &QAbstractButton::clicked, this, &RequestRowView::rejectPressed);
}

RequestsListView::RequestsListView(FriendRequestViewModel* viewModel, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_stack(new QStackedLayout(this))
    , m_loading(new panel::LoadingState)
    , m_empty(new panel::EmptyState(QStringLiteral("person.badge.clock"), QStringLiteral("No pending requests"),
                                    QStringLiteral("When someone sends you a\nfriend request, it will appear here")))
    , m_listPage(new QWidget)
    , m_rows(new QVBoxLayout(m_listPage))
{
    m_rows->setContentsMargins(8, 8, 8, 8);
    m_rows->setSpacing(4);
    // The stretch always stays last; rows are inserted at 0, 1, … in front of it, so they pack at
    // the top in the view model's order.
    m_rows->addStretch(1);
    // The pages are added in the same order as State's values, because refresh() uses int(m_state)
    // as the stack index.
    m_stack->addWidget(m_loading);
    m_stack->addWidget(m_empty);
    m_stack->addWidget(panel::makeScrollArea(m_listPage));
    // Without a view model, no signals are connected, and the view settles on the empty page.
    if (m_viewModel) {
        connect(m_viewModel, &FriendRequestViewModel::incomingRequestsChanged, this, &RequestsListView::rebuildRows);
        connect(m_viewModel, &FriendRequestViewModel::isLoadingChanged, this, &RequestsListView::refresh);
    }
    rebuildRows();
}

QList<RequestRowView*> RequestsListView::rows() const
{
    QList<RequestRowView*> out;
    for (int i = 0; i < m_rows->count(); ++i) {
        // The trailing stretch has no widget, so the cast skips it.
        if (auto* r = qobject_cast<RequestRowView*>(m_rows->itemAt(i)->widget()))
            out << r;
    }
    return out;
}

void RequestsListView::rebuildRows()
{
    for (RequestRowView* r : rows()) {
        m_rows->removeWidget(r);
        // The row is hidden at once, because deleteLater leaves it alive until control returns to
        // the event loop.
        r->hide();
        r->deleteLater(); // the click that led here may still be on the stack
    }
    if (m_viewModel) {
        int at = 0;
        for (const FriendRequest& request : m_viewModel->incomingRequests()) {
            auto* row = new RequestRowView(request);
            // Each lambda holds a guarded pointer and a copy of its request. A click after the
            // view model is gone does nothing, and the request does not depend on the row still
            // existing.
            QPointer<FriendRequestViewModel> vm = m_viewModel;
            connect(row, &RequestRowView::acceptPressed, this, [vm, request] {
                if (vm)
                    vm->acceptRequest(request);
            });
            connect(row, &RequestRowView::rejectPressed, this, [vm, request] {
                if (vm)
                    vm->rejectRequest(request);
            });
            m_rows->insertWidget(at++, row);
        }
    }
    refresh();
}

void RequestsListView::refresh()
{
    const bool loading = m_viewModel && m_viewModel->isLoading();
    const bool empty = !m_viewModel || m_viewModel->incomingRequests().isEmpty();
    // The loading page shows only while loading with nothing to list; a reload over existing
    // requests keeps the list visible. For example, loading with three requests gives list, while
    // not loading with none gives empty.
    m_state = loading && empty ? State::loading : empty ? State::empty : State::list;
    m_stack->setCurrentIndex(int(m_state));
}
