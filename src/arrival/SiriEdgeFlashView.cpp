/*
 * Renders the edge flash either as layered child widgets or as one fused pass, with a frame clock
 * that steps every layer at a single time per tick. produceFrame computes the frame for the
 * elapsed time and compares it with what was last asked for. It then requests repaints of only the
 * glow band, the text block and the effect tiles that changed: through repaintFused in fused mode,
 * otherwise through the strip and foreground widgets. updateEffect builds the overlay for the
 * manager's current effect and chooses the mode, while updateText and layoutText render the text
 * block and its shadow into an image once per content. Paint events on the view and on every
 * filtered child report presentation to the clock.
 */
#include "arrival/SiriEdgeFlashView.h"

#include "arrival/FlashPanel.h"
#include "arrival/FlashPanelManager.h"
#include "effects/EffectViewFactory.h"
#include "effects/EffectViews.h"
#include "effects/FittedText.h"
#include "platform/desktop/LottieAnimation.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

using namespace edgeflash;

namespace {

// Lays out plain text in lines of at most width, each line centred on the column.
struct Laid {
    // Owns the layout so the caller can draw it after layOut returns; it moves out with the
    // struct.
    std::unique_ptr<QTextLayout> layout;
    QSizeF size;
};

// Lays text out within width and reports its extent, with the width clamped to the column; empty
// text gets zero height so it adds nothing to the block height in layoutText.
Laid layOut(const QString& text, const QFont& font, double width)
{
    Laid out;
    out.layout = std::make_unique<QTextLayout>(text, font);
    out.layout->setCacheEnabled(true);
    const QSizeF lines = flashtext::layOutCentred(*out.layout, width);
    out.size = QSizeF(std::min(lines.width(), width), text.isEmpty() ? 0.0 : lines.height());
    return out;
}

// In-place blur of an 8-bit alpha image: three box passes each way (close to a Gaussian).
void blurAlpha(QImage& img, double sigma)
{
    if (sigma <= 0.5)
        return;
    // Box radius for three passes approximating sigma: with sigma 5, sqrt(12*25/3+1) = sqrt(101) ≈
    // 10.05, half is about 5.02, so r = 5 and each box averages 11 samples; r is at least 1.
    const int r = std::max(1, int(std::lround(std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0) / 2.0)));
    const int w = img.width(), h = img.height();
    // One scratch buffer large enough for either a row or a column, reused by every pass.
    std::vector<uint8_t> tmp(size_t(std::max(w, h)));
    const auto pass = [&](uint8_t* p, int n, int stride) {
        // The line is copied first because the running sum still needs the original samples after
        // their positions have been overwritten.
        for (int k = 0; k < n; ++k)
            tmp[k] = p[k * stride];
        int sum = 0;
        // Samples outside the line count as zero, so edges fade toward transparent instead of
        // being clamped.
        const auto at = [&](int i) { return i < 0 || i >= n ? 0 : int(tmp[i]); };
        for (int i = -r; i <= r; ++i)
            sum += at(i);
        const int div = 2 * r + 1;
        for (int k = 0; k < n; ++k) {
            p[k * stride] = uint8_t(sum / div);
            // Sliding window: add the sample entering on the right and drop the one leaving on the
            // left, keeping the sum over [k-r, k+r] for the next position.
            sum += at(k + r + 1) - at(k - r);
        }
    };
    for (int it = 0; it < 3; ++it) {
        for (int y = 0; y < h; ++y)
            pass(img.scanLine(y), w, 1);
        // Columns are walked from bits()+x with a stride of bytesPerLine, which includes any row
        // padding.
        for (int x = 0; x < w; ++x)
            pass(img.bits() + x, h, int(img.bytesPerLine()));
    }
}

} // namespace

// Draws the glow and the text above the effect overlay; clicks go through to the view.
class SiriEdgeFlashView::Foreground : public QWidget {
public:
    explicit Foreground(SiriEdgeFlashView* view) : QWidget(view), m_view(view)
    {
        // Mouse events pass to the view beneath, whose release handler dismisses the flash.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter p(this);
        // Delegated so the layered and fused modes share one text routine.
        m_view->paintForeground(p, event->region());
    }

private:
    SiriEdgeFlashView* m_view;
};

// One edge strip of the glow. Each strip is its own widget so that a frame's repaint of the
// glow is a plain rectangle per widget (the raster engine's fast path).
class SiriEdgeFlashView::GlowStrip : public QWidget {
public:
    GlowStrip(SiriEdgeFlashView* view, int index) : QWidget(view), m_view(view), m_index(index)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // The index selects which edge strip the glow renderer paints.
        m_view->paintStrip(p, m_index);
    }

private:
    SiriEdgeFlashView* m_view;
    int m_index;
};

SiriEdgeFlashView::SiriEdgeFlashView(FlashPanelManager* manager, const QSizeF& screenSize,
                                     QWidget* parent)
    : QWidget(parent), m_manager(manager), m_screenSize(screenSize), m_frames(this)
{
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    resize(screenSize.toSize());
    // Strips are created before the foreground, so the foreground, as the later sibling, stacks
    // above them.
    for (int i = 0; i < edgeflash::EdgeGlowRenderer::kStrips; ++i) {
        m_strips.append(new GlowStrip(this, i));
        // The filter lets a strip's paint count as the frame being presented.
        m_strips.last()->installEventFilter(this);
    }
    m_foreground = new Foreground(this);
    m_foreground->setGeometry(rect());
    m_foreground->installEventFilter(this);
    placeStrips();

    // The clock calls produceFrame each tick; its boolean says whether anything was asked to
    // repaint.
    m_frames.setProducer([this](double date) { return produceFrame(date); });
    m_frames.setFence(displayServerFence());
    connect(&m_frames, &FrameClock::frameShown, this, &SiriEdgeFlashView::framePainted);

    if (m_manager) {
        connect(m_manager, &FlashPanelManager::currentMessageChanged, this,
                &SiriEdgeFlashView::updateText);
        connect(m_manager, &FlashPanelManager::senderNameChanged, this,
                &SiriEdgeFlashView::updateText);
        connect(m_manager, &FlashPanelManager::currentEffectChanged, this,
                &SiriEdgeFlashView::updateEffect);
    }
    // Both run here to build the initial text and overlay; they need the strips and foreground to
    // exist already, since updateEffect ends in setFused.
    updateText();
    updateEffect();
}

SiriEdgeFlashView::~SiriEdgeFlashView() = default;

double SiriEdgeFlashView::elapsed() const
{
    // A frozen time overrides the clock; before the first show the clock is invalid and the time
    // is 0.
    if (m_frozen)
        return *m_frozen;
    return m_clock.isValid() ? m_clock.nsecsElapsed() / 1e9 : 0.0;
}

edgeflash::Frame SiriEdgeFlashView::paintFrame() const
{
    // During a tick every layer uses the time fixed by produceFrame, so strips painted at slightly
    // different moments still show the same frame.
    return frameAt(m_frozen ? *m_frozen : m_paintTime.value_or(elapsed()));
}

void SiriEdgeFlashView::setAnimationTime(std::optional<double> seconds)
{
    m_frozen = seconds;
    // Dropped so the next paint uses the new frozen or live time rather than the last tick's.
    m_paintTime.reset();
    if (seconds) {
        m_frames.stop();
        // The clock that would step the vector animation is now stopped, so the animation is set
        // to the frozen time directly.
        if (auto* lottie = qobject_cast<LottieAnimationView*>(m_overlay.data()))
            lottie->showTime(*seconds);
    } else if (isVisible()) {
        m_frames.start();
    }
    // Forces the text block to be repainted on the next tick even after its motion has ended.
    m_textSettled = false;
    update();
}

bool SiriEdgeFlashView::showsTextBlock() const
{
    // Without a manager the text always shows; with one, it is hidden only for the love effect.
    return !m_manager || m_manager->currentEffect() != PingEffect::love;
}

void SiriEdgeFlashView::showEvent(QShowEvent*)
{
    // The start-up animations run once, from the first show.
    if (!m_clock.isValid())
        m_clock.start();
    // A frozen view keeps its clock stopped across shows.
    if (!m_frozen)
        m_frames.start();
}

void SiriEdgeFlashView::hideEvent(QHideEvent*)
{
    m_frames.stop();
    // While hidden, the window's store may stop holding this view's frame, so direct writes wait
    // for a whole paint.
    m_storeCurrent = false;
}

bool SiriEdgeFlashView::eventFilter(QObject* watched, QEvent* event)
{
    // Every layer paints in the same pass of the window: the first paint after a tick puts
    // that frame on the screen.
    if (event->type() == QEvent::Paint)
        m_frames.framePresented();
    return QWidget::eventFilter(watched, event);
}

void SiriEdgeFlashView::placeStrips()
{
    m_glow.setSize(m_screenSize, devicePixelRatioF());
    for (int i = 0; i < m_strips.size(); ++i)
        m_strips[i]->setGeometry(m_glow.stripRect(i));
}

void SiriEdgeFlashView::resizeEvent(QResizeEvent*)
{
    // A new size invalidates the stored frame; the geometry, strips and text are redone for it.
    m_storeCurrent = false;
    m_foreground->setGeometry(rect());
    placeStrips();
    layoutText();
}

bool SiriEdgeFlashView::produceFrame(double date)
{
    // One step of every layer, at one time for all of them.
    const double t = elapsed();
    m_paintTime = t;
    bool changed = false;
    const Frame frame = frameAt(t);
    // m_glowRotation and m_glowIntensity start at -1, so the first tick always paints the glow.
    if (frame.gradientRotation != m_glowRotation || frame.glowIntensity != m_glowIntensity) {
        m_glowRotation = frame.gradientRotation;
        m_glowIntensity = frame.glowIntensity;
        if (m_fused) {
            m_glow.setSize(m_screenSize, devicePixelRatioF());
            repaintFused(m_glow.bandRegion());
        } else {
            for (GlowStrip* strip : std::as_const(m_strips))
                strip->update();
        }
        changed = true;
    }
    // The text animates during the first half second after the first show.
    const bool textMoving = t < 0.5;
    if (textMoving || !m_textSettled) {
        const QRect text = textBlockRect().toAlignedRect().adjusted(-2, -2, 2, 2);
        if (m_fused)
            repaintFused(text);
        else
            m_foreground->update(text);
        // Stays false while the text is moving, so one more repaint after t reaches 0.5 draws its
        // final resting state.
        m_textSettled = !textMoving;
        changed = true;
    }
    if (auto* effect = qobject_cast<EffectCanvasView*>(m_overlay.data())) {
        // The effect reports the region its tiles changed in its own coordinates; only fused mode
        // forwards it, translated into the view, as an effect region.
        const QRegion moved = effect->advanceFrame(date);
        if (!moved.isEmpty()) {
            if (m_fused)
                repaintFused(moved.translated(effect->pos()), true);
            changed = true;
        }
    } else if (auto* lottie = qobject_cast<LottieAnimationView*>(m_overlay.data())) {
        // The vector animation's time starts when its overlay was made, not at the first show.
        if (lottie->advanceTo(t - m_overlayStart))
            changed = true;
    }
    return changed;
}

void SiriEdgeFlashView::updateEffect()
{
    const PingEffect effect = m_manager ? m_manager->currentEffect() : PingEffect::none;
    const QString message = m_manager ? m_manager->currentMessage() : QString();
    const QString sender = m_manager ? m_manager->senderName() : QString();
    // m_overlayMade lets the very first call proceed even when the effect is none, which matches
    // the default m_overlayEffect.
    if (m_overlayMade && effect == m_overlayEffect)
        return;
    if (m_overlay) {
        m_overlay->hide();
        m_overlay->deleteLater();
    }
    m_overlay = nullptr;
    m_overlayEffect = effect;
    m_overlayMade = true;

    QWidget* overlay = nullptr;
    switch (effect) {
    case PingEffect::confetti: {
        auto* v = new LottieAnimationView(LottieAnimationCache::shared().animation(QStringLiteral("confetti")), this);
        v->setGeometry(rect());
        v->play(LottieAnimationView::LoopMode::playOnce);
        overlay = v;
        break;
    }
    case PingEffect::handwave: {
        auto* v = new LottieAnimationView(LottieAnimationCache::shared().animation(QStringLiteral("Waving")), this);
        // Only the wave sits in its own rectangle; the other overlays cover the whole view.
        v->setGeometry(handWaveRect(m_screenSize).toRect());
        v->play(LottieAnimationView::LoopMode::loop);
        overlay = v;
        break;
    }
    default:
        // Any other effect comes from the factory, which may return null; with no overlay the view
        // runs fused.
        overlay = createEffectView(effect, m_screenSize, message, sender, this);
        if (overlay)
            overlay->setGeometry(rect());
        break;
    }
    if (overlay) {
        // Clicks fall through to this view, which dismisses the flash.
        overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
        overlay->installEventFilter(this);
        // The start of the overlay's own time, which produceFrame uses to step a vector animation
        // from zero.
        m_overlayStart = elapsed();
        // Placed under the first strip, or under the foreground when there are no strips, so the
        // glow and text draw above the effect.
        overlay->stackUnder(m_strips.isEmpty() ? static_cast<QWidget*>(m_foreground) : m_strips.first());
        overlay->show();
        // A frozen view shows the new animation at the frozen time, since no tick will step it.
        if (m_frozen)
            if (auto* lottie = qobject_cast<LottieAnimationView*>(overlay))
                lottie->showTime(*m_frozen);
    }
    m_overlay = overlay;
    // Fused when there is no overlay or the overlay is a particle canvas; vector animations keep
    // the layered widgets.
    setFused(!overlay || qobject_cast<EffectCanvasView*>(overlay));
    update(); // the veil and the strips change with or without an overlay
}

void SiriEdgeFlashView::setFused(bool fused)
{
    m_fused = fused;
    m_storeCurrent = false;
    // In fused mode the view draws the strips and text itself, so the child widgets are hidden;
    // the stored frame was drawn in the other mode, hence m_storeCurrent is cleared.
    for (GlowStrip* strip : std::as_const(m_strips))
        strip->setVisible(!fused);
    m_foreground->setVisible(!fused);
    if (auto* effect = qobject_cast<EffectCanvasView*>(m_overlay.data()))
        effect->setPaintedByHost(fused);
}

void SiriEdgeFlashView::updateText()
{
    const QString sender = m_manager ? m_manager->senderName() : QString();
    const QString message = m_manager ? m_manager->currentMessage() : QString();
    // Nothing changes when both texts match and a block has been laid out; empty texts leave a
    // null rect, so they are laid out again on every call.
    if (sender == m_sender && message == m_message && !m_textImageRect.isNull())
        return;
    m_sender = sender;
    m_message = message;
    // The hearts view draws the same text itself; it follows the new content.
    if (auto* hearts = qobject_cast<HeartPhysicsView*>(m_overlay.data()))
        hearts->setContent(message, sender);
    layoutText();
    if (m_fused)
        update(); // the text is part of the one pass
    else
        m_foreground->update();
}

void SiriEdgeFlashView::prepareText(const QString& sender, const QString& message)
{
    // Sets the texts directly, bypassing the manager and the unchanged check, and renders the
    // block without asking for a repaint.
    m_sender = sender;
    m_message = message;
    layoutText();
}

void SiriEdgeFlashView::layoutText()
{
    const qreal dpr = devicePixelRatioF();
    const QFont senderFont = flashtext::flashFont(kSenderFontSize, QFont::Medium);
    const QFont messageFont = flashtext::flashFont(kMessageFontSize, QFont::Bold);
    const double column = messageMaxWidth(m_screenSize);
    // Only what fits is laid out: a line for the name, a few for the message.
    const double senderColumn = std::max(1.0, m_screenSize.width());
    Laid senderText = layOut(flashtext::fitted(m_sender, senderFont, senderColumn, 1), senderFont, senderColumn);
    Laid messageText = layOut(flashtext::fitted(m_message, messageFont, std::max(1.0, column), flashtext::kMessageLines),
                              messageFont, std::max(1.0, column));

    // The spacing applies only when both texts are present, so a lone line is centred without an
    // empty gap.
    const double gap = (!m_sender.isEmpty() && !m_message.isEmpty()) ? kTextSpacing : 0.0;
    const double blockW = std::max(senderText.size.width(), messageText.size.width());
    const double blockH = senderText.size.height() + gap + messageText.size.height();
    // The block is centred on the screen; each line is centred horizontally within the block's
    // width, with the sender above the message.
    const QPointF topLeft((m_screenSize.width() - blockW) / 2, (m_screenSize.height() - blockH) / 2);
    m_senderRect = QRectF(QPointF(topLeft.x() + (blockW - senderText.size.width()) / 2, topLeft.y()),
                          senderText.size);
    m_messageRect = QRectF(QPointF(topLeft.x() + (blockW - messageText.size.width()) / 2,
                                   topLeft.y() + senderText.size.height() + gap),
                           messageText.size);

    // Nothing to draw: the image is dropped and the rect is left null at the block's position.
    if (blockW <= 0 || blockH <= 0) {
        m_textImage = QImage();
        m_textImageRect = QRectF(topLeft, QSizeF(0, 0));
        return;
    }
    // Shadow: black at 0.3, blur radius 10, moved 5 down. The image has room for it.
    const double margin = 24;
    m_textImageRect = QRectF(topLeft, QSizeF(blockW, blockH)).adjusted(-margin, -margin, margin, margin);
    // Image size in device pixels; painters draw in logical units through the device pixel ratio
    // set on each image.
    const QSize pixels = (m_textImageRect.size() * dpr).toSize();

    // Each layout is centred on its own line width: draw at the column's left edge.
    const auto drawMessage = [&](QPainter& p, const QPointF& origin) {
        // The layout centres each line within the column width, so drawing from the column's left
        // edge puts the lines centred on m_messageRect.
        const double columnLeft = m_messageRect.center().x() - column / 2;
        messageText.layout->draw(&p, QPointF(columnLeft, m_messageRect.top()) - origin);
    };
    const QPointF origin = m_textImageRect.topLeft();

    // Only the message casts the shadow: it is drawn as alpha alone, 5 logical pixels lower, then
    // blurred in device pixels with sigma equal to half the blur radius times the ratio.
    QImage shadow(pixels, QImage::Format_Alpha8);
    shadow.fill(0);
    shadow.setDevicePixelRatio(dpr);
    {
        QPainter p(&shadow);
        p.setPen(QColor(0, 0, 0, 255));
        p.translate(0, 5);
        drawMessage(p, origin);
    }
    blurAlpha(shadow, 10.0 / 2.0 * dpr);

    m_textImage = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    m_textImage.fill(Qt::transparent);
    m_textImage.setDevicePixelRatio(dpr);
    QPainter p(&m_textImage);
    p.setOpacity(0.3);
    {
        // A black image cut by DestinationIn to the shadow's alpha gives a black shadow, drawn at
        // 0.3 opacity under the text.
        QImage tinted(pixels, QImage::Format_ARGB32_Premultiplied);
        tinted.setDevicePixelRatio(dpr);
        tinted.fill(Qt::black);
        QPainter tp(&tinted);
        tp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        tp.drawImage(0, 0, shadow);
        tp.end();
        p.drawImage(0, 0, tinted);
    }
    p.setOpacity(1.0);
    p.setPen(QColor(255, 255, 255, int(std::lround(0.7 * 255))));
    // The sender layout was centred across the full screen width, so it is drawn from the left end
    // of that width around the sender rect's centre.
    senderText.layout->draw(&p, QPointF(m_senderRect.center().x() - std::max(1.0, m_screenSize.width()) / 2,
                                        m_senderRect.top()) - origin);
    p.setPen(Qt::white);
    drawMessage(p, origin);
}

QRectF SiriEdgeFlashView::textBlockRect() const
{
    return m_textImageRect;
}

void SiriEdgeFlashView::paintEvent(QPaintEvent* event)
{
    // A paint of the view itself also marks the frame as presented.
    m_frames.framePresented();
    // The veil: black at 0.75 over the whole view. The window's translucent backing store
    // is cleared before each paint, so the veil is stored, not blended.
    // With no effect beneath, the glow strips carry the veil themselves.
    QPainter p(this);
    QRegion region = event->region();
    m_glow.setSize(m_screenSize, devicePixelRatioF());
    if (m_fused) {
        // Only a paint covering the whole view marks the store as holding a complete frame, which
        // the direct path requires.
        paintFused(p, region);
        // After the first whole paint the store holds a complete frame: later frames can
        // replace only what changed, straight in the store.
        if ((QRegion(rect()) - region).isEmpty())
            m_storeCurrent = true;
        return;
    }
    // Source mode stores the veil's alpha as it is, replacing whatever the region held.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    if (!m_overlay)
        region -= m_glow.bandRegion(true);
    for (const QRect& r : region)
        p.fillRect(r, QColor(0, 0, 0, int(std::lround(kVeilOpacity * 255))));
}

void SiriEdgeFlashView::paintFused(QPainter& p, const QRegion& region)
{
    // Veil, particles and glow in one pass over the backing store, then the text.
    const Frame frame = paintFrame();
    auto* effect = qobject_cast<EffectCanvasView*>(m_overlay.data());
    // composeFlash draws the veil, particle layer and glow together, and returns false for targets
    // it does not handle.
    if (!m_glow.composeFlash(p, region, effect ? &effect->layer() : nullptr, frame.gradientRotation,
                             frame.glowIntensity, kVeilOpacity)) {
        // Any other target: the same layers one after another.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        for (const QRect& r : region)
            p.fillRect(r, QColor(0, 0, 0, int(std::lround(kVeilOpacity * 255))));
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        if (effect)
            effect->layer().composite(p);
        m_glow.paint(p, frame.gradientRotation, frame.glowIntensity, region, false);
    }
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // After the fused layers, the canvas's own overlay and then the text block go on top.
    if (effect)
        effect->paintOverlayOnto(p);
    paintForeground(p, region);
}

void SiriEdgeFlashView::paintForeground(QPainter& p, const QRegion& region)
{
    Q_UNUSED(region);
    const Frame frame = paintFrame();

    // Nothing is drawn for the love effect, when no text block exists, or while the text is fully
    // transparent.
    if (!showsTextBlock() || m_textImage.isNull() || frame.textOpacity <= 0.0)
        return;
    p.setOpacity(frame.textOpacity);
    // Scaling about the image centre keeps the block in place while it grows or shrinks.
    if (frame.textScale != 1.0) {
        const QPointF c = m_textImageRect.center();
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.translate(c);
        p.scale(frame.textScale, frame.textScale);
        p.translate(-c);
    }
    p.drawImage(m_textImageRect.topLeft(), m_textImage);
}

void SiriEdgeFlashView::paintStrip(QPainter& p, int strip)
{
    const Frame frame = paintFrame();
    m_glow.setSize(m_screenSize, devicePixelRatioF());
    // With no effect beneath, the strips carry the veil and replace what is under them.
    m_glow.paintStrip(p, strip, frame.gradientRotation, frame.glowIntensity, !m_overlay);
}

void SiriEdgeFlashView::mousePressEvent(QMouseEvent* event)
{
    // Accepting the press makes the matching release come to this view.
    event->accept();
}

void SiriEdgeFlashView::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    // A release outside the view, after a drag away, does not dismiss the flash.
    if (rect().contains(event->position().toPoint()) && m_manager) // any button
        m_manager->dismiss();
}
