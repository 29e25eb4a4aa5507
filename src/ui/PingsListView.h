#pragma once
// The pings tab: today's received pings, newest first, with a count, "Clear All" behind a
// confirmation, and a delete button on each row. Rows leave when the view model's listener
// delivers the change.
#include "model/Ping.h"
#include "ui/PanelKit.h"

#include <QPointer>

class PingsViewModel;
class QMessageBox;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

// One ping: the sender's initial (red to orange when urgent), name, urgent mark, message,
// time, and the delete button, dimmed until the row is hovered.
class PingRowView : public panel::HoverRow {
    Q_OBJECT
public:
    explicit PingRowView(const Ping& ping, QWidget* parent = nullptr);

    const Ping& ping() const { return m_ping; }
    panel::InitialBadge* badge() const { return m_badge; }
    panel::TextLabel* nameLabel() const { return m_name; }
    panel::TextLabel* messageLabel() const { return m_message; }
    panel::TextLabel* timeLabel() const { return m_time; }
    // Only for urgent pings.
    panel::SymbolView* urgentMark() const { return m_urgent; }
    panel::CircleButton* deleteButton() const { return m_delete; }

signals:
    void deletePressed();

private:
    void followHover();

    Ping m_ping;
    panel::InitialBadge* m_badge;
    panel::TextLabel* m_name;
    panel::SymbolView* m_urgent = nullptr;
    panel::TextLabel* m_message;
    panel::TextLabel* m_time;
    panel::CircleButton* m_delete;
};

class PingsListView : public QWidget {
    Q_OBJECT
public:
    enum class State { loading, empty, list };

    // "1 ping today", "3 pings today".
    static QString countText(qsizetype count);
    // The confirmation's message, which always says "pings".
    static QString confirmationText(qsizetype count);

    // `viewModel` must outlive the view.
    explicit PingsListView(PingsViewModel* viewModel, QWidget* parent = nullptr);

    State state() const { return m_state; }
    QList<PingRowView*> rows() const;
    panel::TextLabel* countLabel() const { return m_count; }
    QPushButton* clearAllButton() const { return m_clearAll; }
    // The confirmation while it is shown, null otherwise.
    QMessageBox* clearAllConfirmation() const;
    panel::EmptyState* emptyState() const { return m_empty; }

    // What "Clear All" does: asks first.
    void confirmClearAll();

private:
    void refresh();
    void rebuildRows();

    QPointer<PingsViewModel> m_viewModel;
    State m_state = State::loading;
    QStackedLayout* m_stack;
    panel::LoadingState* m_loading;
    panel::EmptyState* m_empty;
    QWidget* m_listPage;
    panel::TextLabel* m_count;
    QPushButton* m_clearAll;
    QWidget* m_rowsPage;
    QVBoxLayout* m_rows;
    QPointer<QMessageBox> m_confirmation;
};
