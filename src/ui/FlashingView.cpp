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

FlashingView::FlashingView(QWidget* parent) : QWidget(parent), m_frames(this)
{
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    m_mainScreen = []() -> std::optional<QSizeF> {
        if (QScreen* s = QGuiApplication::primaryScreen())
            return QSizeF(s->geometry().size());
        return std::nullopt;
    };
    m_frames.setProducer([this](double) { return produceFrame(); });
    connect(&m_frames, &FrameClock::frameShown, this, &FlashingView::framePainted);
}

FlashingView::~FlashingView() = default;

QString FlashingView::text()
{
    return QStringLiteral("Hey! name is looking for you!");
}

double FlashingView::elapsed() const
{
    if (m_frozen)
        return *m_frozen;
    return m_shownBefore + (m_clock.isValid() ? m_clock.nsecsElapsed() / 1e9 : 0.0);
}

double FlashingView::maskPhase() const
{
    return phaseAt(elapsed());
}

void FlashingView::setAnimationTime(std::optional<double> seconds)
{
    m_frozen = seconds;
    if (seconds)
        m_frames.stop();
    else if (isVisible())
        m_frames.start();
    update();
}

void FlashingView::setMainScreenSize(MainScreenSize source)
{
    m_mainScreen = std::move(source);
    update();
}

QSizeF FlashingView::maskSize() const
{
    const std::optional<QSizeF> s = m_mainScreen ? m_mainScreen() : std::nullopt;
    return s ? *s : QSizeF(100, 100);
}

QRectF FlashingView::textRect() const
{
    // Centred in the column above the bottom padding.
    const QSizeF s = m_text.size();
    const double areaHeight = std::max(0.0, height() - kBottomPadding);
    return QRectF(QPointF((width() - s.width()) / 2, (areaHeight - s.height()) / 2), s);
}

void FlashingView::prepareCard()
{
    const qreal dpr = devicePixelRatioF();
    m_card.setLayout({QSizeF(size()), dpr, maskSize(), false});
    if (m_text.text().isEmpty() || m_text.image().devicePixelRatio() != dpr)
        m_text.setText(text(), cardFont(kLargeTitleSize, QFont::Bold), kTextMaxWidth, dpr);
    m_card.setPhase(maskPhase());
}

bool FlashingView::produceFrame()
{
    const double t = elapsed();
    const double before = m_card.phase();
    const ClassicCard::Layout layout = m_card.layout();
    prepareCard();
    const bool rippling = m_ripple.isRunning(t);
    if (rippling || m_rippling || !(m_card.layout() == layout)) {
        update(); // the whole frame moves (or the layout changed)
    } else if (m_card.phase() != before) {
        update(m_card.bandRegion());
    } else {
        return false;
    }
    m_rippling = rippling;
    return true;
}

void FlashingView::showEvent(QShowEvent*)
{
    m_clock.start();
    if (!m_frozen)
        m_frames.start();
}

void FlashingView::hideEvent(QHideEvent*)
{
    // The phase stays where it was; showing the view again carries on from it.
    if (m_clock.isValid())
        m_shownBefore += m_clock.nsecsElapsed() / 1e9;
    m_clock.invalidate();
    m_frames.stop();
}

void FlashingView::resizeEvent(QResizeEvent*)
{
    prepareCard();
}

void FlashingView::paintContent(QPainter& p, const QRegion& region)
{
    m_card.paint(p, region);
    const QRectF at = textRect();
    if (region.intersects(at.toAlignedRect()))
        drawMasked(p, m_text.image(), at.topLeft(), m_card);
}

void FlashingView::paintEvent(QPaintEvent* event)
{
    prepareCard();
    QPainter p(this);
    const RippleModifier ripple = m_ripple.modifierAt(elapsed());
    if (ripple.isEnabled()) {
        // The whole frame first, then displaced onto the window.
        const qreal dpr = devicePixelRatioF();
        if (m_rippleSource.size() != size() * dpr) {
            m_rippleSource = QImage(size() * dpr, QImage::Format_ARGB32_Premultiplied);
            m_rippleSource.setDevicePixelRatio(dpr);
        }
        {
            QPainter q(&m_rippleSource);
            paintContent(q, QRegion(rect()));
        }
        ripple.apply(m_rippleSource, m_rippleFrame);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(QPointF(), m_rippleFrame);
    } else {
        paintContent(p, event->region());
    }
    m_frames.framePresented();
}
