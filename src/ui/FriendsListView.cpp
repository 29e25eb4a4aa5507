/*
 * Builds the friends tab: a search field, then one of three stacked pages (no friends, no match,
 * or the scrolling rows). Typing and setFriends both call refresh, which animates the clear
 * button, picks the page and, when the filtered list's readings differ, hands it to rebuildRows.
 * rebuildRows reuses rows by friend key and builds only as many as rowsNeeded allows;
 * buildMoreRows adds more as the scroll bar moves. When a change may ease, startRowsAnimation
 * records each row's starting place and opacity and turns departing rows into pictures; each frame
 * of m_rowsAnim calls placeRows, and endRowsAnimation clears that state.
 */
#include "ui/FriendsListView.h"

#include "cloud/FriendsViewModel.h"
#include "ui/CrossFade.h"
#include "ui/FriendRowView.h"
#include "ui/PanelKit.h"
#include "ui/PanelStyle.h"
#include "ui/Style.h"
#include "ui/SymbolButton.h"
#include "ui/Symbols.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPixmap>
#include <algorithm>
#include <functional>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QVariantAnimation>

namespace {

// Equal friends read at another moment may show another presence: their rows follow.
bool sameReadings(const QList<Friend>& a, const QList<Friend>& b)
{
    // The lists count as the same only when they compare equal and each pair also shares its
    // readAt, so a new reading alone is enough to rebuild.
    return a == b && std::equal(a.cbegin(), a.cend(), b.cbegin(),
                                [](const Friend& x, const Friend& y) { return x.readAt == y.readAt; });
}

// The search field's rounded plate.
class SearchPlate : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(panelstyle::tint(0.10, 0.05));
        // The plate covers the whole widget with 8 px corners; the magnifier, field and clear
        // button sit on it through the inner layout.
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

// WindowText colours labels and Text colours line edits, so one helper serves both.
void setTextColor(QWidget* w, const QColor& c)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    pal.setColor(QPalette::Text, c);
    w->setPalette(pal);
}

} // namespace

// The rows' column: the list places its rows itself, and the pictures of rows that leave
// fade out where the rows were, under the rows that move into their room.
class FriendRowsColumn : public QWidget {
public:
    // One picture of a row that left, the column position it was taken at, and its opacity then.
    struct Leaving {
        QPixmap picture;
        QPoint at;
        qreal opacity; // at the start of the fade
    };
    using QWidget::QWidget;

    // Painted in paintEvent, which runs before the child rows paint, so the pictures sit under any
    // row moving into their room.
    QList<Leaving> leaving;
    qreal fade = 0; // 0 .. 1 through the fade
    std::function<void()> resized;

    // A picture taken at 0.8 with fade at 0.5 is drawn at 0.4, and it reaches 0 when the fade
    // reaches 1.
    qreal leavingOpacity(const Leaving& l) const { return l.opacity * (1 - fade); }

protected:
    void resizeEvent(QResizeEvent*) override
    {
        // FriendsListView sets this so every width change places the rows again at the new width.
        if (resized)
            resized();
    }
    void paintEvent(QPaintEvent*) override
    {
        // No painter is made when nothing is leaving.
        if (leaving.isEmpty())
            return;
        QPainter p(this);
        for (const Leaving& l : std::as_const(leaving)) {
            p.setOpacity(leavingOpacity(l));
            p.drawPixmap(l.at, l.picture);
        }
    }
};

// ---- EmptyListView ----------------------------------------------------------------------

EmptyListView::EmptyListView(const QString& symbol, const QString& title, const QString& hint, QWidget* parent)
    : QWidget(parent)
    , m_symbolName(symbol)
    , m_symbol(new QLabel(this))
    , m_title(new QLabel(title, this))
    , m_hint(new QLabel(hint, this))
{
    // Plain text keeps titles and hints from being read as markup; the no-results hint quotes what
    // was typed.
    for (QLabel* l : {m_symbol, m_title, m_hint}) {
        l->setTextFormat(Qt::PlainText);
        l->setAlignment(Qt::AlignCenter);
    }
    m_hint->setWordWrap(true);
    m_title->setFont(style::systemFont(16, QFont::DemiBold));
    m_hint->setFont(style::systemFont(13));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 0, 16, 0);
    layout->setSpacing(16);
    layout->addStretch(1);
    layout->addWidget(m_symbol, 0, Qt::AlignHCenter);
    layout->addWidget(m_title);
    layout->addWidget(m_hint);
    layout->addStretch(1);
    applyAppearance();
}

void EmptyListView::setHint(const QString& hint)
{
    m_hint->setText(hint);
}

QString EmptyListView::title() const
{
    return m_title->text();
}

QString EmptyListView::hint() const
{
    return m_hint->text();
}

void EmptyListView::applyAppearance()
{
    // The symbol is a pixmap, so it is drawn again in the current secondary colour and at the
    // current pixel ratio.
    m_symbol->setPixmap(Symbols::pixmap(m_symbolName, 48, style::withOpacity(style::secondaryText(), 0.5),
                                        devicePixelRatioF()));
    setTextColor(m_title, style::secondaryText());
    setTextColor(m_hint, style::withOpacity(style::secondaryText(), 0.7));
}

void EmptyListView::changeEvent(QEvent* e)
{
    // Only palette changes rebuild the symbol and the text colours; every event still reaches
    // QWidget.
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange)
        applyAppearance();
    QWidget::changeEvent(e);
}

// ---- FriendsListView --------------------------------------------------------------------

FriendsListView::FriendsListView(UserPreferences* preferences, LANPeerRegistry* peers, AvatarLoader* loader,
                                 QWidget* parent)
    : QWidget(parent)
    , m_preferences(preferences)
    , m_peers(peers)
    , m_loader(loader)
    , m_searchBar(new QWidget(this))
    , m_magnifier(new QLabel)
    , m_search(new QLineEdit)
    , m_clear(new SymbolButton(QStringLiteral("xmark.circle.fill"), 14,
                               [](bool hovered) { return hovered ? style::primaryText() : panelstyle::mutedGray(); }))
    , m_empty(new EmptyListView(QStringLiteral("person.2.slash"), QStringLiteral("No friends yet"),
                                QStringLiteral("Add friends to send them\nquick messages")))
    , m_noResults(new EmptyListView(QStringLiteral("magnifyingglass"), QStringLiteral("No results found"), {}))
    , m_rowsHost(new FriendRowsColumn)
    , m_rowsAnim(new QVariantAnimation(this))
    , m_contentFade(new CrossFade(this))
{
    // Search bar: outer padding 8/8/8/4, inner 12/10, a plate behind the field.
    auto* outer = new QHBoxLayout(m_searchBar);
    outer->setContentsMargins(8, 8, 8, 4);
    auto* plate = new SearchPlate(m_searchBar);
    outer->addWidget(plate);
    auto* inner = new QHBoxLayout(plate);
    inner->setContentsMargins(12, 10, 12, 10);
    inner->setSpacing(10);
    inner->addWidget(m_magnifier);
    inner->addWidget(m_search, 1);
    inner->addWidget(m_clear);
    m_search->setFrame(false);
    m_search->setPlaceholderText(kSearchPrompt);
    m_search->setFont(style::systemFont(14));
    m_search->setAttribute(Qt::WA_MacShowFocusRect, false);
    m_search->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    m_clear->setFrameSize(18);
    m_clear->setHoverDuration(120);
    m_clear->setAccessibleName(QStringLiteral("Clear search"));
    m_search->setAccessibleName(kSearchPrompt);
    // The search starts empty, so the clear button starts hidden and at presence 0.
    m_clear->hide();
    m_clear->setPresence(0);
    m_clearAnim = new QVariantAnimation(this);
    m_clearAnim->setDuration(150);
    m_clearAnim->setEasingCurve(QEasingCurve::InOutQuad);
    m_clearAnim->setEndValue(0.0);
    connect(m_clearAnim, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { m_clear->setPresence(v.toReal()); });
    // The button is hidden only once a fade-out has reached 0; a fade-in leaves it shown.
    connect(m_clearAnim, &QVariantAnimation::finished, this, [this] {
        if (m_clear->presence() <= 0)
            m_clear->hide();
    });
    // Clearing by the button eases: the list that comes back fades in over what was shown.
    connect(m_clear, &QAbstractButton::clicked, this, [this] {
        // clear() emits textChanged, which runs refresh inside this call, so the flag is true only
        // for that refresh.
        m_fadeContent = true;
        m_search->clear();
        m_fadeContent = false;
    });
    // Each edit filters again; there is no delay or batching.
    connect(m_search, &QLineEdit::textChanged, this, &FriendsListView::refresh);

    // Rows that appear, leave or move ease in and out over 0.2 s.
    m_rowsAnim->setDuration(kRowsMs);
    m_rowsAnim->setEasingCurve(QEasingCurve::InOutQuad);
    m_rowsAnim->setStartValue(0.0);
    m_rowsAnim->setEndValue(1.0);
    // Every animation frame places the rows again at the eased value.
    connect(m_rowsAnim, &QVariantAnimation::valueChanged, this, &FriendsListView::placeRows);
    connect(m_rowsAnim, &QVariantAnimation::finished, this, &FriendsListView::endRowsAnimation);
    m_rowsHost->resized = [this] { placeRows(); };
    m_scroll = panel::makeScrollArea(m_rowsHost);
    // Scrolling builds rows that come within reach; rows are never removed by scrolling.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &FriendsListView::buildMoreRows);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_searchBar);
    m_stack = new QStackedLayout;
    m_stack->addWidget(m_empty);
    m_stack->addWidget(m_noResults);
    m_stack->addWidget(m_scroll);
    layout->addLayout(m_stack, 1);

    // A null event applies the magnifier pixmap and text colour once; changeEvent skips QWidget
    // for null.
    changeEvent(nullptr);
    // With no friends yet, this shows the empty placeholder and hides the search bar.
    refresh();
}

void FriendsListView::setFriends(const QList<Friend>& friends)
{
    m_friends = friends;
    refresh();
}

QList<Friend> FriendsListView::filteredFriends() const
{
    return FriendsViewModel::filteredFriends(m_friends, m_search->text());
}

QWidget* FriendsListView::shownContent() const
{
    return m_stack->currentWidget();
}

void FriendsListView::refresh()
{
    const QString text = m_search->text();
    // Without friends there is nothing to search, so the whole bar is hidden.
    m_searchBar->setVisible(!m_friends.isEmpty());
    // The clear button comes and goes scaling from and to 0.8 with a fade.
    const bool clear = !text.isEmpty();
    const qreal target = clear ? 1.0 : 0.0;
    if (clear)
        m_clear->setVisible(true);
    // An animation already running toward this target is left alone, so typing more letters does
    // not restart the fade-in.
    const bool heading = m_clearAnim->state() == QAbstractAnimation::Running && m_clearAnim->endValue().toReal() == target;
    // A hidden view jumps straight to the end state, since nothing would be seen animating.
    if (!isVisible()) {
        m_clearAnim->stop();
        m_clear->setPresence(target);
        m_clear->setVisible(clear);
    } else if (heading) {
        // already on its way
    } else if (m_clear->presence() == target) {
        // Already at the target, for example text typed while the button is fully shown, so only
        // the visibility is set.
        m_clearAnim->stop();
        m_clear->setVisible(clear);
    } else {
        m_clearAnim->stop();
        // A reversal starts where the button is now: text cleared at presence 0.4 fades from 0.4
        // to 0.
        m_clearAnim->setStartValue(m_clear->presence());
        m_clearAnim->setEndValue(target);
        m_clearAnim->start();
    }
    const QList<Friend> shown = filteredFriends();
    QWidget* const before = m_stack->currentWidget();
    // The rows are the default page; the placeholders win when there are no friends at all, or
    // friends but no match.
    QWidget* content = m_scroll;
    if (m_friends.isEmpty()) {
        content = m_empty;
    } else if (shown.isEmpty()) {
        m_noResults->setHint(QStringLiteral("No friends match \"") + panelstyle::capped(text) + QLatin1Char('"'));
        content = m_noResults;
    }
    // The cross-fade runs only for a clear by the button that actually switches pages while the
    // view is visible.
    const bool fade = m_fadeContent && content != before && isVisible();
    if (fade)
        m_contentFade->capture({before}, before->geometry());
    m_stack->setCurrentWidget(content);
    // Rows ease only within a list that stays; a list that comes in comes whole.
    if (!sameReadings(shown, m_shown))
        rebuildRows(shown, before == m_scroll && content == m_scroll);
    // The fade starts after the rows are rebuilt, so the incoming page is complete.
    if (fade)
        m_contentFade->start({content}, kClearMs);
}

int FriendsListView::rowsNeeded() const
{
    // Rows down to one screen below the visible part are built.
    const int pitch = FriendRowView::kHeight + kRowSpacing;
    // At least 400 is assumed, so a viewport not laid out yet (height 0) still builds a screenful.
    const int viewport = qMax(m_scroll->viewport()->height(), 400);
    const int bottom = m_scroll->verticalScrollBar()->value() + 2 * viewport;
    // At scroll 0 with a 300 px viewport, bottom is 2 × 400 = 800; with a pitch of 60 that is 800
    // / 60 + 1 = 14 rows, fewer if fewer are shown.
    return qMin(int(m_shown.size()), bottom / pitch + 1);
}

QRect FriendsListView::rowRect(int index, int columnWidth)
{
    // With padding 8 and spacing 4, index 2 in a 300 px column is at x 8, y 8 + 2 × (height + 4),
    // width 284.
    return QRect(kPadding, kPadding + index * (FriendRowView::kHeight + kRowSpacing), columnWidth - 2 * kPadding,
                 FriendRowView::kHeight);
}

int FriendsListView::columnHeight(int rows) const
{
    // Three rows need 16 + 3 × height + 8; an empty list gets height 0, not the 16 of padding.
    return rows > 0 ? 2 * kPadding + rows * FriendRowView::kHeight + (rows - 1) * kRowSpacing : 0;
}

QWidget* FriendsListView::rowsColumn() const
{
    return m_rowsHost;
}

QList<QRect> FriendsListView::leavingRows() const
{
    QList<QRect> out;
    for (const FriendRowsColumn::Leaving& l : std::as_const(m_rowsHost->leaving))
        out << QRect(l.at, l.picture.deviceIndependentSize().toSize());
    return out;
}

void FriendsListView::rebuildRows(const QList<Friend>& shown, bool ease)
{
    // Rows are matched by id when it is set, else by userId; the before and after lists below use
    // userId alone.
    const auto key = [](const Friend& f) { return f.id.value_or(f.userId); };
    QStringList before, after;
    for (const Friend& f : m_shown)
        before << f.userId;
    for (const Friend& f : shown)
        after << f.userId;
    m_shown = shown;
    // rowsNeeded reads m_shown, so it must run after the assignment above.
    const int built = rowsNeeded();

    // Rows of friends still listed are kept (with their hover and image) and given the new
    // value; the others go, and new friends get new rows.
    QHash<QString, FriendRowView*> kept;
    for (FriendRowView* row : m_rows)
        kept.insert(key(row->friendValue()), row);
    QList<FriendRowView*> rows;
    QList<FriendRowView*> added;
    for (int i = 0; i < built; ++i) {
        const Friend& f = shown[i];
        // take removes the match, so each old row is reused at most once and whatever stays in
        // kept is left over.
        FriendRowView* row = kept.take(key(f));
        if (row) {
            row->setFriend(f);
        } else {
            row = makeRow(f);
            added << row;
        }
        rows << row;
    }
    QList<FriendRowView*> leaving;
    // Leftover rows whose friend is still listed lie past the built range; they go without a
    // picture.
    for (FriendRowView* gone : std::as_const(kept)) {
        if (!after.contains(gone->friendValue().userId))
            leaving << gone;
    }
    m_rows = rows;
    // Only a change in order or membership animates; with easing off or the view hidden, a running
    // animation is ended and the rows snap.
    if (before != after && ease && isVisible())
        startRowsAnimation(before, added, leaving);
    else if (before != after)
        endRowsAnimation();
    // Every leftover row is removed from the start maps first, so no later frame touches a row
    // about to be deleted.
    for (FriendRowView* gone : std::as_const(kept)) {
        m_fromY.remove(gone);
        m_fromOpacity.remove(gone);
        gone->hide();
        gone->deleteLater();
    }
    for (FriendRowView* row : std::as_const(m_rows))
        row->show();
    // Places rows at once, at their start positions when an animation has just started.
    placeRows();
}

void FriendsListView::startRowsAnimation(const QStringList& before, const QList<FriendRowView*>& added,
                                         const QList<FriendRowView*>& leaving)
{
    // Everything starts where it is drawn now, also half-way through an earlier change.
    for (FriendRowsColumn::Leaving& l : m_rowsHost->leaving)
        l.opacity = m_rowsHost->leavingOpacity(l);
    // Bakes each earlier picture's current opacity in, then restarts the fade: a picture at 0.5
    // halfway fades from 0.5 to 0.
    m_rowsHost->fade = 0;
    // The column shrinks from the height it has now, even mid-animation.
    m_fromHeight = m_rowsHost->minimumHeight();
    // Rows that leave fade where they are, as pictures (so they take no clicks); only those
    // in sight are kept.
    const QRect seen(0, m_scroll->verticalScrollBar()->value(), m_rowsHost->width(), m_scroll->viewport()->height());
    for (FriendRowView* gone : leaving) {
        // Rows hidden or scrolled out of sight get no picture.
        if (!gone->isVisible() || !gone->geometry().intersects(seen))
            continue;
        // A row still fading in keeps its current opacity as the picture's start; the effect is
        // removed before the grab, so the painter applies that opacity once.
        const auto* effect = qobject_cast<QGraphicsOpacityEffect*>(gone->graphicsEffect());
        const qreal opacity = effect ? effect->opacity() : 1.0;
        gone->setGraphicsEffect(nullptr);
        m_rowsHost->leaving << FriendRowsColumn::Leaving{gone->grab(), gone->pos(), opacity};
    }
    QHash<FriendRowView*, qreal> fromY;
    QHash<FriendRowView*, qreal> fromOpacity;
    for (FriendRowView* row : std::as_const(m_rows)) {
        if (!added.contains(row)) {
            // A row built before stands where it is drawn now.
            fromY.insert(row, row->y());
            // A row caught mid fade-in continues from its current opacity instead of dropping to
            // 0.
            if (const auto* effect = qobject_cast<QGraphicsOpacityEffect*>(row->graphicsEffect());
                effect && m_fromOpacity.contains(row))
                fromOpacity.insert(row, effect->opacity());
            continue;
        }
        // A row built only now, for a friend already listed but not built before, slides in from
        // its old slot.
        const int was = int(before.indexOf(row->friendValue().userId));
        if (was >= 0) {
            // Listed before but not built yet: it comes from its old place.
            fromY.insert(row, rowRect(was, m_rowsHost->width()).y());
        } else {
            fromOpacity.insert(row, 0.0); // new: it fades in where it stands
        }
    }
    m_fromY = fromY;
    m_fromOpacity = fromOpacity;
    // Each row with a start opacity gets an effect set to that value now, so the first frame does
    // not flash at full opacity.
    for (auto it = m_fromOpacity.cbegin(); it != m_fromOpacity.cend(); ++it) {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(it.key()->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(it.key());
            it.key()->setGraphicsEffect(effect);
        }
        effect->setOpacity(it.value());
    }
    // Stopping first makes start begin again from 0.
    m_rowsAnim->stop();
    m_rowsAnim->start();
}

void FriendsListView::placeRows()
{
    // A paused animation also counts as moving; once stopped, rows take their final places.
    const bool moving = m_rowsAnim->state() != QAbstractAnimation::Stopped;
    const qreal k = moving ? m_rowsAnim->currentValue().toReal() : 1.0;
    const int width = m_rowsHost->width();
    for (int i = 0; i < m_rows.size(); ++i) {
        FriendRowView* row = m_rows[i];
        QRect r = rowRect(i, width);
        if (moving) {
            // Rows without a start, such as rows added by scrolling mid-animation, stand at their
            // target.
            const qreal from = m_fromY.value(row, r.y());
            // From y 100 to a target of 40 at k 0.5, the row stands at 70.
            r.moveTop(qRound(from + (r.y() - from) * k));
            if (m_fromOpacity.contains(row)) {
                if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(row->graphicsEffect())) {
                    const qreal from = m_fromOpacity.value(row);
                    // A new row starting at 0 is at opacity 0.25 when k is 0.25.
                    effect->setOpacity(from + (1 - from) * k);
                }
            }
        }
        if (row->geometry() != r)
            row->setGeometry(r);
    }
    // The column holds the whole list, rows not built yet included, so the scroll range is
    // the list's from the start. It grows at once and shrinks with the rows that move up.
    const int target = columnHeight(int(m_shown.size()));
    // Shrinking from 500 to 300 at k 0.25 gives 450; growing goes straight to the target, so rows
    // moving down are never cut off.
    const int height = moving && target < m_fromHeight ? qRound(m_fromHeight + (target - m_fromHeight) * k) : target;
    if (m_rowsHost->minimumHeight() != height) {
        m_rowsHost->setMinimumHeight(height);
        // The layout request goes to the column at once, so the new height takes effect within
        // this call.
        QEvent relayout(QEvent::LayoutRequest);
        QCoreApplication::sendEvent(m_rowsHost, &relayout);
    }
    // Pictures repaint only while some are leaving, with their fade following the rows.
    if (!m_rowsHost->leaving.isEmpty()) {
        m_rowsHost->fade = k;
        m_rowsHost->update();
    }
}

void FriendsListView::endRowsAnimation()
{
    m_rowsAnim->stop();
    // Effects exist only on rows that faded in; removing them leaves those rows drawn fully
    // opaque.
    for (auto it = m_fromOpacity.cbegin(); it != m_fromOpacity.cend(); ++it)
        it.key()->setGraphicsEffect(nullptr);
    m_fromY.clear();
    m_fromOpacity.clear();
    if (!m_rowsHost->leaving.isEmpty()) {
        m_rowsHost->leaving.clear();
        m_rowsHost->update();
    }
    // With the animation stopped, every row lands at its final place and the column at its final
    // height.
    placeRows();
    // Tab order is set again once the rows are settled.
    orderTabStops();
}

void FriendsListView::orderTabStops()
{
    // Tab goes down the rows as they are listed, after the search field and its clear button.
    QWidget* previous = m_clear;
    // Each row is put after the one before it, starting from the clear button, so rows keep list
    // order.
    for (FriendRowView* row : std::as_const(m_rows)) {
        QWidget::setTabOrder(previous, row);
        previous = row;
    }
}

FriendRowView* FriendsListView::makeRow(const Friend& f)
{
    auto* row = new FriendRowView(f, m_preferences, m_peers, m_loader, m_rowsHost);
    // The row's value is read at click time, so a row reused with setFriend reports its current
    // friend.
    connect(row, &FriendRowView::clicked, this, [this, row] { emit friendSelected(row->friendValue()); });
    connect(row, &FriendRowView::removeRequested, this, [this, row] { emit removeFriendRequested(row->friendValue()); });
    return row;
}

void FriendsListView::buildMoreRows()
{
    const int needed = rowsNeeded();
    // Only grows: rows already built stay when scrolling back up.
    if (needed <= m_rows.size())
        return;
    // Rows added here get no start position, so during an animation they appear at their target.
    for (int i = int(m_rows.size()); i < needed; ++i) {
        FriendRowView* row = makeRow(m_shown[i]);
        m_rows << row;
        row->show();
    }
    // placeRows fixes geometry, then tab order takes in the new rows.
    placeRows();
    orderTabStops();
}

void FriendsListView::changeEvent(QEvent* e)
{
    // A null event comes from the constructor and repaints the colours once.
    if (!e || e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange) {
        m_magnifier->setPixmap(Symbols::pixmap(QStringLiteral("magnifyingglass"), 13, panelstyle::mutedGray(),
                                               devicePixelRatioF()));
        setTextColor(m_search, style::primaryText());
    }
    // QWidget never receives the null event.
    if (e)
        QWidget::changeEvent(e);
}
