/*
 * Builds the pings tab as a stacked layout of three pages (loading, empty, list), switched by
 * refresh after the view model signals new pings or a loading change. rebuildRows throws away
 * every row widget and makes one PingRowView per ping of today, each of whose delete button asks
 * the view model to delete that ping. "Clear All" opens a confirmation that is tracked while shown
 * and clears only when its destructive button was the one clicked.
 */
#include "ui/PingsListView.h"

#include "cloud/PingsViewModel.h"
#include "ui/PanelStyle.h"
#include "ui/Style.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace {

QColor white()
{
    return Qt::white;
}

// Hours and minutes in the user's locale.
QString shortTime(const QDateTime& at)
{
    const QLocale locale;
    QString format = locale.timeFormat(QLocale::ShortFormat);
    // Drops the seconds field from the locale's short format: a colon or dot followed by one or
    // more s, so "h:mm:ss AP" becomes "h:mm AP".
    format.remove(QRegularExpression(QStringLiteral("[:.]s+")));
    return locale.toString(at.toLocalTime().time(), format);
}

} // namespace

// Urgent pings get a red-to-orange badge, others purple to blue. The delete button starts with an
// empty fill function; followHover, called at the end of the constructor, gives it one before the
// row can paint.
PingRowView::PingRowView(const Ping& ping, QWidget* parent)
    : panel::HoverRow(10, 120, parent)
    , m_ping(ping)
    , m_badge(ping.isUrgent ? new panel::InitialBadge(ping.senderName, &style::red, &style::orange)
                            : new panel::InitialBadge(ping.senderName, &style::purple, &style::blue))
    , m_name(new panel::TextLabel(ping.senderName, 14, QFont::DemiBold))
    , m_message(new panel::TextLabel(ping.message, 12, QFont::Normal, &style::secondaryText))
    , m_time(new panel::TextLabel(shortTime(ping.timestamp), 10,
                                  QFont::Normal, [] { return style::withOpacity(style::secondaryText(), 0.7); }))
    , m_delete(new panel::CircleButton(QStringLiteral("xmark"), 22, 10, {}, &white))
{
    m_name->setMaxLines(1);
    m_message->setMaxLines(2);
    m_delete->setToolTip(QStringLiteral("Delete ping"));
    m_delete->setAccessibleName(QStringLiteral("Delete ping"));

    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    nameRow->addWidget(m_name);
    if (ping.isUrgent) {
        m_urgent = new panel::SymbolView(QStringLiteral("exclamationmark.circle.fill"), 10, &style::red);
        nameRow->addWidget(m_urgent);
    }
    // The stretch keeps the urgent mark right beside the name instead of at the far end.
    nameRow->addStretch(1);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addLayout(nameRow);
    text->addWidget(m_message);
    text->addWidget(m_time);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);
    row->addWidget(m_badge);
    // Only the text column stretches, so the badge and the delete button keep their own widths.
    row->addLayout(text, 1);
    row->addWidget(m_delete);

    connect(this, &panel::HoverRow::hoveredChanged, this, &PingRowView::followHover);
    followHover();
    connect(m_delete, &QAbstractButton::clicked, this, &PingRowView::deletePressed);
}

void PingRowView::followHover()
{
    // The button's red and opacity follow the row's hover.
    const bool hovered = isHovered();
    // hovered is captured by value, so the fill stays fixed until the next hover change: red at
    // 0.9 while hovered, 0.7 otherwise.
    m_delete->setFill([hovered] { return style::withOpacity(style::red(), hovered ? 0.9 : 0.7); });
    m_delete->setOpacity(hovered ? 1.0 : 0.6);
}

QString PingsListView::countText(qsizetype count)
{
    // 1 gives "1 ping today"; 0 and 3 give "0 pings today" and "3 pings today".
    return QStringLiteral("%1 ping%2 today").arg(count).arg(count == 1 ? QString() : QStringLiteral("s"));
}

QString PingsListView::confirmationText(qsizetype count)
{
    return QStringLiteral("Are you sure you want to delete all %1 pings? This cannot be undone.").arg(count);
}

PingsListView::PingsListView(PingsViewModel* viewModel, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_stack(new QStackedLayout(this))
    , m_loading(new panel::LoadingState)
    , m_empty(new panel::EmptyState(QStringLiteral("bell.slash"), QStringLiteral("No pings today"),
                                    QStringLiteral("Pings you receive will\nappear here")))
    , m_listPage(new QWidget)
    , m_count(new panel::TextLabel(QString(), 12, QFont::Normal, &style::secondaryText))
    , m_clearAll(new QPushButton(QStringLiteral("Clear All")))
    , m_rowsPage(new QWidget)
    , m_rows(new QVBoxLayout(m_rowsPage))
{
    m_clearAll->setFlat(true);
    m_clearAll->setFont(style::systemFont(12, QFont::Medium));
    m_clearAll->setCursor(Qt::PointingHandCursor);
    m_clearAll->setToolTip(QStringLiteral("Clear all pings"));
    m_clearAll->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1; padding: 0; }")
                                  .arg(style::red().name()));

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 8, 16, 8);
    header->addWidget(m_count);
    header->addStretch(1);
    header->addWidget(m_clearAll);
    m_rows->setContentsMargins(8, 8, 8, 8);
    m_rows->setSpacing(4);
    // The trailing stretch keeps the rows packed at the top; rows are inserted before it at
    // indices 0 to n-1.
    m_rows->addStretch(1);
    auto* list = new QVBoxLayout(m_listPage);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    list->addLayout(header);
    list->addWidget(new PanelDivider);
    list->addWidget(panel::makeScrollArea(m_rowsPage), 1);

    // The pages are added in the order of State (loading 0, empty 1, list 2), which refresh relies
    // on when it sets the index from the state.
    m_stack->addWidget(m_loading);
    m_stack->addWidget(m_empty);
    m_stack->addWidget(m_listPage);
    connect(m_clearAll, &QPushButton::clicked, this, &PingsListView::confirmClearAll);
    // Without a view model nothing is connected, no rows are made, and refresh shows the empty
    // page with "0 pings today".
    if (m_viewModel) {
        connect(m_viewModel, &PingsViewModel::pingsChanged, this, &PingsListView::rebuildRows);
        connect(m_viewModel, &PingsViewModel::isLoadingChanged, this, &PingsListView::refresh);
    }
    rebuildRows();
}

QList<PingRowView*> PingsListView::rows() const
{
    QList<PingRowView*> out;
    // The stretch item has no widget, so the cast yields null and it is skipped.
    for (int i = 0; i < m_rows->count(); ++i) {
        if (auto* r = qobject_cast<PingRowView*>(m_rows->itemAt(i)->widget()))
            out << r;
    }
    return out;
}

void PingsListView::rebuildRows()
{
    for (PingRowView* r : rows()) {
        m_rows->removeWidget(r);
        r->hide();
        r->deleteLater(); // the click that led here may still be on the stack
    }
    if (m_viewModel) {
        int at = 0;
        for (const Ping& ping : m_viewModel->todayPings()) {
            auto* row = new PingRowView(ping);
            QPointer<PingsViewModel> vm = m_viewModel;
            // The ping is copied into the handler, so the row deletes its own ping however the
            // list changes later; a view model already gone is skipped.
            connect(row, &PingRowView::deletePressed, this, [vm, ping] {
                if (vm)
                    vm->deletePing(ping);
            });
            m_rows->insertWidget(at++, row);
        }
    }
    refresh();
}

void PingsListView::refresh()
{
    const qsizetype count = m_viewModel ? m_viewModel->todayPings().size() : 0;
    const bool loading = m_viewModel && m_viewModel->isLoading();
    // Loading with no pings shows the spinner; loading with three pings keeps the list; not
    // loading with none shows the empty page.
    m_state = loading && count == 0 ? State::loading : count == 0 ? State::empty : State::list;
    m_stack->setCurrentIndex(int(m_state));
    m_count->setText(countText(count));
    if (m_state != State::list && m_confirmation)
        m_confirmation->reject(); // the alert belongs to the list
}

QMessageBox* PingsListView::clearAllConfirmation() const
{
    return m_confirmation.data();
}

void PingsListView::confirmClearAll()
{
    // At most one confirmation at a time, and none without a view model to clear.
    if (m_confirmation || !m_viewModel)
        return;
    auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Clear All Pings"),
                                confirmationText(m_viewModel->todayPings().size()), QMessageBox::NoButton, this);
    // Plain text keeps the message from being read as markup.
    box->setTextFormat(Qt::PlainText);
    panel::fixedDialogFrame(box);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton* clear = box->addButton(QStringLiteral("Clear All"), QMessageBox::DestructiveRole);
    // Return and Escape both keep the pings: only a click on "Clear All" deletes them.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Without this, "Clear All" could become the default button on taking focus, and Return would
    // then delete.
    clear->setAutoDefault(false);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_confirmation = box;
    QPointer<PingsViewModel> vm = m_viewModel;
    // The box is the sender, so it is still alive here; only a click on "Clear All" clears, so
    // Escape, Cancel or a reject from refresh keep the pings.
    connect(box, &QMessageBox::finished, this, [box, clear, vm] {
        if (box->clickedButton() == clear && vm)
            vm->clearAllPings();
    });
    // open() returns at once and shows the box window-modal; the outcome arrives through finished.
    box->open();
}
