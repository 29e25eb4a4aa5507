/*
 * Lays out and paints the classic flash. FullScreenBackgroundWithMessage places the sender line
 * and the message on the card and keeps the previous message for a cross-fade.
 * FlashingViewWithMessage reads both texts from the manager and re-lays them when either changes.
 * Its frame clock calls produceFrame on each tick, which moves the card's phase, the glitch, the
 * fade and the ripple. Each change goes through repaintChanged, so the ripple buffers and the
 * widget's dirty region stay in step. paintEvent draws through the ripple when it can, otherwise
 * directly, and then reports the frame to the clock.
 */
#include "arrival/FlashingViewWithMessage.h"

#include "arrival/EdgeFlashAnimation.h"
#include "arrival/FlashPanel.h"
#include "arrival/FlashPanelManager.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

using namespace classicflash;

void FullScreenBackgroundWithMessage::setTexts(const QString& message, const QString& senderName,
                                               const QSizeF& card, qreal dpr)
{
    // The text images are made at the pixel ratio, so a new ratio re-renders both lines even when
    // their strings are unchanged.
    const bool sameDpr = dpr == m_dpr;
    m_dpr = dpr;
    if (message != m_message.text() || !sameDpr) {
        // The old message is copied only while a fade is flagged, so beginFade must come before
        // this call; updateTexts does it in that order.
        if (m_fading) {
            m_previous = m_message;
            m_previousRect = m_messageRect;
        }
        m_message.setText(message, flashtext::flashFont(kMessageFontSize, QFont::Bold), kMessageMaxWidth, dpr);
    }
    if (senderName != m_sender.text() || !sameDpr)
        m_sender.setText(senderName, flashtext::flashFont(GlitchTextEffect::kFontSize, QFont::Bold), card.width(), dpr, 1);
    place(card);
}

void FullScreenBackgroundWithMessage::endFade()
{
    m_fading = false;
    m_previous = classicflash::CardText();
    m_previousRect = QRectF();
}

void FullScreenBackgroundWithMessage::place(const QSizeF& card)
{
    m_card = card;
    const QSizeF m = m_message.size(), s = m_sender.size();
    // Example: a card 1080 high with a message 40 high gives messageTop 1080 - 150 - 40 = 890; a
    // sender 30 high then sits at 890 - 16 - 30 = 844.
    const double messageTop = card.height() - kBottomSpace - m.height();
    m_messageRect = QRectF(QPointF((card.width() - m.width()) / 2, messageTop), m);
    // The gap is left out only when both texts are empty; one empty line still keeps the other 16
    // away.
    const double senderTop = messageTop - (m.isEmpty() && s.isEmpty() ? 0 : kSpacing) - s.height();
    m_senderRect = QRectF(QPointF((card.width() - s.width()) / 2, senderTop), s);
}

FlashingViewWithMessage::FlashingViewWithMessage(FlashPanelManager* manager, const QSizeF& screenSize,
                                                 QWidget* parent, std::shared_ptr<EffectRandom> random)
    : QWidget(parent), m_manager(manager), m_screenSize(screenSize), m_glitch(QString(), std::move(random)),
      m_time(this)
{
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    resize(screenSize.toSize());
    // The producer returns whether anything changed this tick.
    m_time.frames().setProducer([this](double) { return produceFrame(); });
    m_time.frames().setFence(displayServerFence());
    connect(&m_time.frames(), &FrameClock::frameShown, this, &FlashingViewWithMessage::framePainted);
    if (m_manager) {
        connect(m_manager, &FlashPanelManager::currentMessageChanged, this, &FlashingViewWithMessage::updateTexts);
        connect(m_manager, &FlashPanelManager::senderNameChanged, this, &FlashingViewWithMessage::updateTexts);
    }
    // The pixel ratio here is the one before the view is shown; showEvent and paintEvent lay out
    // again for the real screen.
    prepare();
}

FlashingViewWithMessage::~FlashingViewWithMessage() = default;

double FlashingViewWithMessage::elapsed() const
{
    return m_time.elapsed();
}

double FlashingViewWithMessage::maskPhase() const
{
    return m_time.phase();
}

void FlashingViewWithMessage::setAnimationTime(std::optional<double> seconds)
{
    m_time.freeze(seconds);
    m_glitch.advanceTo(elapsed());
    m_card.setPhase(maskPhase());
    m_rippleBuffers.markAllChanged();
    update();
}

double FlashingViewWithMessage::messageOpacity() const
{
    if (!m_fadeStart)
        return 1.0;
    // Example: 0.15 s into a 0.3 s fade gives p = 0.5 before easing; from p >= 1 the result is
    // exactly 1.0, which ends the fade in produceFrame.
    const double p = (elapsed() - *m_fadeStart) / FullScreenBackgroundWithMessage::kFadeSeconds;
    return p >= 1 ? 1.0 : edgeflash::easeInOut(std::clamp(p, 0.0, 1.0));
}

QRect FlashingViewWithMessage::textArea(const QRectF& r, double margin) const
{
    // An empty rect gives an empty QRect, so it adds nothing to a union; the sender's wider margin
    // of 8 covers its tinted copies, which are drawn at the glitch's offsets.
    return r.isEmpty() ? QRect() : r.adjusted(-margin, -margin, margin, margin).toAlignedRect();
}

void FlashingViewWithMessage::prepare()
{
    const qreal dpr = devicePixelRatioF();
    m_card.setLayout({m_screenSize, dpr, m_screenSize, true});
    const QString message = m_manager ? m_manager->currentMessage() : QString();
    const QString sender = m_manager ? m_manager->senderName() : QString();
    m_content.setTexts(message, sender, m_screenSize, dpr);
    m_glitch.setOriginalText(sender);
}

void FlashingViewWithMessage::updateTexts()
{
    const QString message = m_manager ? m_manager->currentMessage() : QString();
    // Taken before the relayout, so both the old and the new text areas get repainted.
    const QRect before = textArea(m_content.messageRect(), 2) | textArea(m_content.senderRect(), 8);
    // A new message cross-fades from the one shown; the first one simply appears.
    if (message != m_content.message().text() && !m_content.message().text().isEmpty() && !message.isEmpty()) {
        // endFade drops the half-faded previous text; the setTexts call in prepare then takes the
        // current message as the one to fade from.
        if (m_fadeStart && messageOpacity() < 1.0)
            m_content.endFade(); // a fade in progress ends where a new one begins
        m_content.beginFade();
        m_fadeStart = elapsed();
        m_fadeDrawn = false;
    }
    prepare();
    repaintChanged(before | textArea(m_content.messageRect(), 2) | textArea(m_content.senderRect(), 8));
}

bool FlashingViewWithMessage::produceFrame()
{
    const double t = elapsed();
    bool changed = false;
    const double phase = phaseAt(t);
    if (phase != m_card.phase()) {
        m_card.setPhase(phase);
        repaintChanged(m_card.changedRegion());
        changed = true;
    }
    if (m_glitch.advanceTo(t)) {
        repaintChanged(textArea(m_content.senderRect(), 8));
        changed = true;
    }
    // While a fade runs, both message areas are repainted on every tick. The tick that reaches
    // full opacity repaints one last time and clears the previous text.
    if (m_fadeStart && !m_fadeDrawn) {
        repaintChanged(textArea(m_content.messageRect(), 2) | textArea(m_content.previousMessageRect(), 2));
        if (messageOpacity() >= 1.0) {
            m_fadeDrawn = true;
            m_content.endFade();
        }
        changed = true;
    }
    const bool rippling = m_ripple.isRunning(t);
    // Repaints the whole view once more on the tick after the ripple stops, so the last
    // undistorted frame is drawn.
    if (rippling || m_rippling) {
        update();
        changed = true;
    }
    m_rippling = rippling;
    return changed;
}

void FlashingViewWithMessage::showEvent(QShowEvent*)
{
    prepare(); // now on its screen: at that screen's pixel ratio
    m_time.shown();
    m_glitch.start(elapsed());
}

void FlashingViewWithMessage::hideEvent(QHideEvent*)
{
    m_time.hidden();
    m_glitch.stop();
}

void FlashingViewWithMessage::resizeEvent(QResizeEvent*)
{
    prepare();
    m_rippleBuffers.markAllChanged();
}

void FlashingViewWithMessage::repaintChanged(const QRegion& region)
{
    // Both must see the same region: the ripple buffers reuse the parts that were not marked.
    m_rippleBuffers.markChanged(region);
    update(region);
}

void FlashingViewWithMessage::mousePressEvent(QMouseEvent* event)
{
    // Accepting the press keeps it from going to the panel, so this view receives the release.
    event->accept();
}

void FlashingViewWithMessage::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    // A release outside the view, after dragging away, does not dismiss.
    if (rect().contains(event->position().toPoint()) && m_manager) // any button
        m_manager->dismiss();
}

void FlashingViewWithMessage::paintContent(QPainter& p, const QRegion& region)
{
    m_card.paint(p, region);
    p.save();
    p.setClipRegion(region, Qt::IntersectClip);
    const double opacity = messageOpacity();
    if (opacity < 1.0 && region.intersects(textArea(m_content.previousMessageRect(), 2)))
        drawMasked(p, m_content.previousMessage().image(), m_content.previousMessageRect().topLeft(), m_card,
                   1.0 - opacity);
    if (region.intersects(textArea(m_content.messageRect(), 2)))
        drawMasked(p, m_content.message().image(), m_content.messageRect().topLeft(), m_card, opacity);
    if (region.intersects(textArea(m_content.senderRect(), 8))) {
        // White, then the red and cyan copies screened over it: aligned, they leave white.
        const CardText& sender = m_content.sender();
        const QPointF at = m_content.senderRect().topLeft();
        drawMasked(p, sender.image(), at, m_card);
        p.setCompositionMode(QPainter::CompositionMode_Screen);
        drawMasked(p, sender.tinted(systemRed()), at + m_glitch.redOffset(), m_card);
        drawMasked(p, sender.tinted(systemCyan()), at + m_glitch.cyanOffset(), m_card);
    }
    p.restore();
}

void FlashingViewWithMessage::paintEvent(QPaintEvent* event)
{
    // Catches a move to a screen with another pixel ratio: the card and the texts are laid out
    // again and the ripple buffers are redrawn in full.
    if (m_card.layout().dpr != devicePixelRatioF()) {
        prepare();
        m_rippleBuffers.markAllChanged();
    }
    QPainter p(this);
    const auto part = [this](QPainter& q, const QRegion& r) { paintContent(q, r); };
    // When paintThroughRipple returns false, only the region this event asked for is painted,
    // directly.
    if (!paintThroughRipple(p, QSizeF(size()), devicePixelRatioF(), m_ripple.modifierAt(elapsed()), m_rippleBuffers,
                            part))
        paintContent(p, event->region());
    // Reported after every paint; this is how the frame clock counts a frame as shown.
    m_time.frames().framePresented();
}
