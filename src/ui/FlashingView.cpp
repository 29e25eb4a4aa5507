/*
 * Draws a translucent, full-size card with masked headline text, painted through a ripple when one
 * runs. A frame clock calls produceFrame each tick. It lays out the card again, marks changed
 * ripple buffers and asks for a full repaint, a partial one, or none. paintEvent lays out, paints,
 * then reports the frame presented. The mask size comes from a replaceable callback, which by
 * default gives the primary screen's size.
 */
#include "ui/FlashingView.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>

using namespace classicflash;

namespace {

constexpr double kTextMaxWidth = 240.0;
constexpr double kBottomPadding = 64.0;
constexpr double kLargeTitleSize = 26.0;

} // namespace

FlashingView::FlashingView(QWidget* parent) : QWidget(parent), m_time(this)
{
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    m_mainScreen = []() -> std::optional<QSizeF> {
        if (QScreen* s = QGuiApplication::primaryScreen())
            return QSizeF(s->geometry().size());
        return std::nullopt;
    };
    // The producer returns whether anything was scheduled for repainting; it returns false when
    // nothing changed.
    m_time.frames().setProducer([this](double) { return produceFrame(); });
    connect(&m_time.frames(), &FrameClock::frameShown, this, &FlashingView::framePainted);
}

FlashingView::~FlashingView() = default;

QString FlashingView::text()
{
    return QStringLiteral("Hey! name is looking for you!");
}

double FlashingView::elapsed() const
{
    return m_time.elapsed();
}

double FlashingView::maskPhase() const
{
    return m_time.phase();
}

void FlashingView::setAnimationTime(std::optional<double> seconds)
{
    m_time.freeze(seconds);
    // A frozen or released time can move the phase anywhere, so every ripple buffer is marked
    // stale.
    m_rippleBuffers.markAllChanged();
    update();
}

void FlashingView::setMainScreenSize(MainScreenSize source)
{
    m_mainScreen = std::move(source);
    m_rippleBuffers.markAllChanged();
    update();
}

QSizeF FlashingView::maskSize() const
{
    const std::optional<QSizeF> s = m_mainScreen ? m_mainScreen() : std::nullopt;
    // With no callback, or no screen to report, the mask falls back to 100×100.
    return s ? *s : QSizeF(100, 100);
}

QRectF FlashingView::textRect() const
{
    // Centred in the column above the bottom padding.
    const QSizeF s = m_text.size();
    const double areaHeight = std::max(0.0, height() - kBottomPadding);
    // In a 400×300 view with 64 of bottom padding, a 200×40 text image sits at x = 100 and y =
    // (236 − 40) / 2 = 98.
    return QRectF(QPointF((width() - s.width()) / 2, (areaHeight - s.height()) / 2), s);
}

void FlashingView::prepareCard()
{
    const qreal dpr = devicePixelRatioF();
    m_card.setLayout({QSizeF(size()), dpr, maskSize(), false});
    // Layout is set on every call, but the text image is rendered only when there is none yet or
    // the pixel ratio changed.
    if (m_text.text().isEmpty() || m_text.image().devicePixelRatio() != dpr)
        m_text.setText(text(), flashtext::flashFont(kLargeTitleSize, QFont::Bold), kTextMaxWidth, dpr);
    m_card.setPhase(maskPhase());
}

bool FlashingView::produceFrame()
{
    const double t = elapsed();
    const double before = m_card.phase();
    // The layout is copied before prepareCard, so a resize, a ratio change or a change of screen
    // size shows as a difference.
    const ClassicCard::Layout layout = m_card.layout();
    prepareCard();
    const bool rippling = m_ripple.isRunning(t);
    const bool relaid = !(m_card.layout() == layout);
    if (relaid)
        m_rippleBuffers.markAllChanged();
    else if (m_card.phase() != before)
        m_rippleBuffers.markChanged(m_card.changedRegion());
    // m_rippling holds the previous frame's state, so the first frame after a ripple stops is
    // still repainted whole, replacing the last rippled picture.
    if (rippling || m_rippling || relaid) {
        update(); // the whole frame moves (or the layout changed)
    } else if (m_card.phase() != before) {
        update(m_card.changedRegion());
    } else {
        // Nothing moved: no repaint is asked for, and m_rippling keeps its value, which is false
        // here.
        return false;
    }
    m_rippling = rippling;
    return true;
}

void FlashingView::showEvent(QShowEvent*)
{
    m_time.shown();
}

void FlashingView::hideEvent(QHideEvent*)
{
    // The phase stays where it was; showing the view again carries on from it.
    m_time.hidden();
}

void FlashingView::resizeEvent(QResizeEvent*)
{
    // Keeps the card's layout matching the new size before the next frame or paint reads it.
    prepareCard();
}

void FlashingView::paintContent(QPainter& p, const QRegion& region)
{
    m_card.paint(p, region);
    const QRectF at = textRect();
    // The text is drawn only when the painted region touches its rectangle, masked by the card.
    if (region.intersects(at.toAlignedRect()))
        drawMasked(p, m_text.image(), at.topLeft(), m_card);
}

void FlashingView::paintEvent(QPaintEvent* event)
{
    prepareCard();
    QPainter p(this);
    const auto part = [this](QPainter& q, const QRegion& r) { paintContent(q, r); };
    // When paintThroughRipple paints nothing, the content is drawn directly into the event's
    // region.
    if (!paintThroughRipple(p, QSizeF(size()), devicePixelRatioF(), m_ripple.modifierAt(elapsed()), m_rippleBuffers,
                            part))
        paintContent(p, event->region());
    // Reported after painting, so the clock counts only frames that reached the screen.
    m_time.frames().framePresented();
}
