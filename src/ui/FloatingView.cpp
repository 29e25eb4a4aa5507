/*
 * Draws and drives the floating panel's paging bubble view and the wrapper around it.
 * FloatingMainView keeps the friend list, a whole page index and a fractional scroll offset that a
 * QVariantAnimation moves, so painting can show two bubbles part-way through a scroll. Avatars
 * load asynchronously and are cached by address, and a press either becomes a tap on release or
 * turns into a window drag. FloatingView stacks the main view and a lazily made FlashingView in a
 * QStackedLayout, starts the model on its first show, and owns the context menu and the settings
 * sheet.
 */
#include "ui/FloatingView.h"

#include "cloud/FloatingPanelModel.h"
#include "services/AvatarLoader.h"
#include "ui/FlashingView.h"
#include "ui/PanelKit.h"
#include "ui/Style.h"
#include "ui/Symbols.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStackedLayout>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace {

// The settings sheet is a fixed square of this side.
constexpr int kSheetSize = 300;
// One wheel notch in angleDelta units; whole multiples of it turn one page each.
constexpr int kWheelStep = 120;

QLinearGradient bubbleGradient(const QRectF& r)
{
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, style::blue());
    g.setColorAt(1, style::purple());
    return g;
}

} // namespace

FloatingMainView::FloatingMainView(QWidget* parent) : QWidget(parent)
{
    // Each animation value becomes m_offset and triggers a repaint, so painting follows the
    // scroll.
    m_pageAnim.setDuration(300);
    m_pageAnim.setEasingCurve(QEasingCurve::OutCubic);
    connect(&m_pageAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_offset = v.toReal();
        update();
    });
    setFixedSize(kSize, kSize);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_TranslucentBackground);
}

QString FloatingMainView::letterOf(const QString& name)
{
    return name.isEmpty() ? QString() : name.left(1).toUpper();
}

QString FloatingMainView::avatarAddressOf(const Friend& f)
{
    if (!f.avatarURL || f.avatarURL->isEmpty())
        return {};
    const QUrl url(*f.avatarURL, QUrl::StrictMode);
    return url.isValid() && AvatarLoader::isLoadable(url) ? *f.avatarURL : QString();
}

void FloatingMainView::setFriends(const QList<Friend>& friends)
{
    // setPage runs again so the current page is clamped into the new list, which may be shorter or
    // empty.
    m_friends = friends;
    setPage(m_page);
    loadAvatars();
    update();
}

void FloatingMainView::setPage(int page)
{
    // Example: with 3 friends, page 5 becomes 2 and page -1 becomes 0; an empty list always gives
    // 0.
    const int target = m_friends.isEmpty() ? 0 : std::clamp(page, 0, int(m_friends.size()) - 1);
    const bool moves = target != m_page;
    m_page = target;
    // When nothing moves or the view is hidden, the offset jumps straight to the page with no
    // animation.
    if (!moves || !isVisible()) {
        m_pageAnim.stop();
        m_offset = m_page;
        update();
        return;
    }
    // The row of bubbles scrolls to the page (from wherever an earlier scroll has got to).
    m_pageAnim.stop();
    // The start is clamped because an interrupted scroll over a longer list can leave m_offset
    // beyond the new last page.
    m_pageAnim.setStartValue(std::clamp(m_offset, 0.0, qreal(m_friends.size() - 1)));
    m_pageAnim.setEndValue(qreal(m_page));
    m_pageAnim.start();
}

void FloatingMainView::setAvatarImage(const QString& address, const QImage& image)
{
    // The cache is keyed by the same string that avatarAddressOf returns, which lets drawBubble
    // find the image again.
    m_avatars.insert(address, image);
    update();
}

void FloatingMainView::loadAvatars()
{
    for (const Friend& f : m_friends) {
        const QString address = avatarAddressOf(f);
        // m_requested is never cleared, so each address is requested only once in this view's
        // life, even if the load fails.
        if (address.isEmpty() || m_requested.contains(address))
            continue;
        m_requested.insert(address, true);
        QPointer<FloatingMainView> self(this);
        auto loading = AvatarLoader::shared()->load(QUrl(address, QUrl::StrictMode));
        // The callback may run after the view is deleted; the QPointer guard drops the result in
        // that case, and failed loads are ignored.
        loading.then([self, address](const AvatarResult& result) {
            if (self && result.ok())
                self->setAvatarImage(address, result.image);
        });
    }
}

bool FloatingMainView::onCircle(const QPointF& p) const
{
    // The test is distance from the centre against the radius 50, so taps on the square's corners
    // are not taps.
    const QPointF d = p - QPointF(kSize / 2.0, kSize / 2.0);
    return d.x() * d.x() + d.y() * d.y() <= (kSize / 2.0) * (kSize / 2.0);
}

void FloatingMainView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF r(0, 0, kSize, kSize);
    QPainterPath circle;
    circle.addEllipse(r);
    p.setClipPath(circle);

    // With no friends, the view shows the gradient circle with a centred 32 px symbol instead of
    // any bubble.
    if (m_friends.isEmpty()) {
        p.fillPath(circle, bubbleGradient(r));
        const QPixmap symbol = Symbols::pixmap(QStringLiteral("person.2"), 32, style::withOpacity(Qt::white, 0.8));
        p.drawPixmap(QPointF((kSize - 32) / 2.0, (kSize - 32) / 2.0), symbol);
        return;
    }
    // The pages side by side, the row moved by the scroll's offset: at most two in sight.
    const int first = std::max(0, int(std::floor(m_offset)));
    for (int i = first; i <= first + 1 && i < int(m_friends.size()); ++i) {
        const qreal dx = (i - m_offset) * kSize;
        if (dx <= -kSize || dx >= kSize)
            continue;
        p.save();
        p.translate(dx, 0);
        drawBubble(p, m_friends.at(i));
        p.restore();
    }
}

void FloatingMainView::drawBubble(QPainter& p, const Friend& f) const
{
    const QRectF r(0, 0, kSize, kSize);
    QPainterPath circle;
    circle.addEllipse(r);
    // A missing cache entry yields a null QImage, which selects the letter circle below.
    const QImage avatar = m_avatars.value(avatarAddressOf(f));
    if (!avatar.isNull()) {
        // Fill the circle, keeping the aspect ratio and cropping the rest.
        const QSize scaled = avatar.size().scaled(kSize, kSize, Qt::KeepAspectRatioByExpanding);
        const QRectF target((kSize - scaled.width()) / 2.0, (kSize - scaled.height()) / 2.0, scaled.width(),
                            scaled.height());
        p.drawImage(target, avatar);
        return;
    }
    p.fillPath(circle, bubbleGradient(r));
    p.setPen(Qt::white);
    p.setFont(style::systemFont(36, QFont::Bold));
    p.drawText(r, Qt::AlignCenter, letterOf(f.name));
}

void FloatingMainView::mousePressEvent(QMouseEvent* e)
{
    // Only the left button starts a tap or drag; other buttons, such as the right one for the
    // context menu, pass to QWidget.
    if (e->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(e);
        return;
    }
    m_pressed = true;
    m_dragging = false;
    m_pressGlobal = e->globalPosition().toPoint();
    // The window's position at the press is the base that each later move adds the pointer's
    // travel to.
    m_windowAtPress = window()->pos();
}

void FloatingMainView::mouseMoveEvent(QMouseEvent* e)
{
    if (!m_pressed)
        return;
    const QPoint delta = e->globalPosition().toPoint() - m_pressGlobal;
    // Under the platform's drag distance the press stays a possible tap.
    if (!m_dragging && delta.manhattanLength() < QApplication::startDragDistance())
        return;
    if (!m_dragging) {
        m_dragging = true;
        // The window manager moves the window when it can; the rest of this press is its.
        if (QWindow* w = window()->windowHandle(); w && w->startSystemMove()) {
            m_pressed = false;
            return;
        }
    }
    // Fallback when the system move is unavailable: the window follows the pointer by hand.
    window()->move(m_windowAtPress + delta);
}

void FloatingMainView::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    // A tap is a press that never became a drag; both flags reset for the next press.
    const bool tap = m_pressed && !m_dragging;
    m_pressed = false;
    m_dragging = false;
    // The friend on the current page is reported, and only when the release falls inside the
    // circle.
    if (tap && !m_friends.isEmpty() && onCircle(e->position()))
        emit friendTapped(m_friends.at(m_page));
}

void FloatingMainView::wheelEvent(QWheelEvent* e)
{
    const QPoint delta = e->angleDelta();
    // A horizontal scroll is preferred over a vertical one; partial deltas build up across events,
    // as with high-resolution wheels.
    m_wheel += delta.x() != 0 ? delta.x() : delta.y();
    // A negative total turns forward. Example: -240 turns two pages forward and leaves 0; -60 is
    // kept for the next event.
    while (m_wheel <= -kWheelStep) {
        m_wheel += kWheelStep;
        setPage(m_page + 1);
    }
    while (m_wheel >= kWheelStep) {
        m_wheel -= kWheelStep;
        setPage(m_page - 1);
    }
    e->accept();
}

void FloatingMainView::keyPressEvent(QKeyEvent* e)
{
    // The right arrow turns forward and the left one back; other keys go to QWidget.
    if (e->key() == Qt::Key_Right)
        setPage(m_page + 1);
    else if (e->key() == Qt::Key_Left)
        setPage(m_page - 1);
    else
        QWidget::keyPressEvent(e);
}

FloatingView::FloatingView(FloatingPanelModel* model, QWidget* parent)
    : QWidget(parent), m_model(model), m_main(new FloatingMainView(this))
{
    setFixedSize(FloatingMainView::kSize, FloatingMainView::kSize);
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QStackedLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_main);
    // The view fills at once from the model and again at each friendsChanged signal.
    m_main->setFriends(m_model->shownFriends());
    connect(m_model, &FloatingPanelModel::friendsChanged, this,
            [this] { m_main->setFriends(m_model->shownFriends()); });
    // A tap on a bubble sends the model's quick ping to that friend.
    connect(m_main, &FloatingMainView::friendTapped, m_model, &FloatingPanelModel::sendQuickPing);
}

void FloatingView::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // The model starts on the first show only; later shows after a hide do not start it again.
    if (!m_started) {
        m_started = true;
        m_model->start();
    }
}

QMenu* FloatingView::makeContextMenu(QWidget* parent)
{
    auto* menu = new QMenu(parent);
    connect(menu->addAction(QStringLiteral("settings")), &QAction::triggered, this,
            [this] { setShouldShowSettings(!m_shouldShowSettings); });
    menu->addSeparator();
    // Queued, so quitRequested is emitted after the menu action's own signal handling has
    // returned.
    connect(menu->addAction(QStringLiteral("Quit")), &QAction::triggered, this, &FloatingView::quitRequested,
            Qt::QueuedConnection);
    return menu;
}

void FloatingView::contextMenuEvent(QContextMenuEvent* e)
{
    QMenu* menu = makeContextMenu(this);
    // A new menu is built for each right-click and deleted when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
}

QPoint FloatingView::sheetPosition(const QRect& bubble, const QSize& sheet, const QRect& screen)
{
    constexpr int kGap = 12;
    // Left of the bubble where there is room (it sits near the screen's right edge), else right.
    int x = bubble.left() - kGap - sheet.width();
    if (screen.isValid() && x < screen.left())
        x = bubble.right() + 1 + kGap;
    int y = bubble.top();
    if (screen.isValid()) {
        // The max() keeps each upper bound at or above the lower one, which std::clamp requires,
        // when the sheet is larger than the screen; the sheet then aligns to the screen's left or
        // top.
        x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - sheet.width()));
        y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - sheet.height()));
    }
    return QPoint(x, y);
}

void FloatingView::setShouldShowSettings(bool show)
{
    // A repeated value does nothing, so a second "settings" while the sheet is open does not make
    // another sheet.
    if (show == m_shouldShowSettings)
        return;
    m_shouldShowSettings = show;
    if (!show) {
        if (m_sheet)
            m_sheet->close();
        return;
    }
    // An empty sheet; Escape or the window's close button dismisses it.
    auto* sheet = new QDialog(this, Qt::Dialog);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowTitle(QStringLiteral("settings"));
    sheet->setFixedSize(kSheetSize, kSheetSize);
    sheet->setWindowModality(Qt::WindowModal);
    panel::fixedDialogFrame(sheet);
    // Any way the dialog finishes clears the flag, so the next "settings" opens a new sheet;
    // m_sheet is a QPointer and goes null once the dialog deletes itself on close.
    connect(sheet, &QDialog::finished, this, [this] { m_shouldShowSettings = false; });
    m_sheet = sheet;
    // Beside the bubble it belongs to, not over it.
    const QRect bubble = window()->frameGeometry();
    const QScreen* screen = window()->screen();
    // With no screen, an invalid QRect makes sheetPosition skip all screen bounds.
    sheet->move(sheetPosition(bubble, QSize(kSheetSize, kSheetSize), screen ? screen->availableGeometry() : QRect()));
    sheet->show();
}

void FloatingView::setFlashing(bool flashing)
{
    if (flashing == m_isFlashing)
        return;
    m_isFlashing = flashing;
    // The layout is the QStackedLayout set in the constructor.
    auto* layout = static_cast<QStackedLayout*>(this->layout());
    if (flashing) {
        // The flashing view is made on the first flash only, then kept in the stack and shown
        // again on later flashes.
        if (!m_flashing) {
            m_flashing = new FlashingView(this);
            layout->addWidget(m_flashing);
        }
        layout->setCurrentWidget(m_flashing);
    } else {
        layout->setCurrentWidget(m_main);
    }
}
