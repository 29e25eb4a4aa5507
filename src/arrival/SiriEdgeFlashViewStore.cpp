// The edge flash's short road for a running frame: what changed is composed straight into
// the window's backing store, which keeps the rest of the frames before, and only that is
// sent to the display server.
#include "arrival/SiriEdgeFlashView.h"

#include "arrival/FlashPanelManager.h"
#include "effects/EffectCanvasView.h"

#include <QBackingStore>
#include <QPainter>
#include <QWindow>

#include <cmath>

using namespace edgeflash;

namespace {

qint64 area(const QRegion& region)
{
    qint64 pixels = 0;
    for (const QRect& r : region)
        pixels += qint64(r.width()) * r.height();
    return pixels;
}

} // namespace

QImage* SiriEdgeFlashView::directTarget() const
{
    if (!m_fused || !m_storeCurrent || !isVisible() || m_frozen)
        return nullptr;
    QWidget* top = window();
    QWindow* handle = top->windowHandle();
    QBackingStore* store = top->backingStore();
    if (!handle || !handle->isExposed() || !store || mapTo(top, QPoint()) != QPoint())
        return nullptr;
    QPaintDevice* device = store->paintDevice();
    if (!device || device->devType() != QInternal::Image)
        return nullptr;
    auto* image = static_cast<QImage*>(device);
    if (image->format() != QImage::Format_ARGB32_Premultiplied && image->format() != QImage::Format_RGB32)
        return nullptr;
    const QSize pixels = (QSizeF(size()) * devicePixelRatioF()).toSize();
    if (image->width() < pixels.width() || image->height() < pixels.height())
        return nullptr;
    return image;
}

void SiriEdgeFlashView::repaintFused(const QRegion& region, bool effectMoved)
{
    if (!directTarget()) {
        update(region);
        return;
    }
    // Like a repaint, on the next turn of the event loop (what else changes this turn joins).
    if (effectMoved) {
        m_directEffect += region;
        ++m_directEffectFrames;
    } else {
        m_directPending += region;
    }
    if (m_directQueued)
        return;
    m_directQueued = true;
    QMetaObject::invokeMethod(this, &SiriEdgeFlashView::presentDirect, Qt::QueuedConnection);
}

void SiriEdgeFlashView::presentDirect()
{
    m_directQueued = false;
    QRegion whole = m_directPending & rect();
    QRegion moved = m_directEffect & rect();
    const int effectFrames = m_directEffectFrames;
    m_directPending = m_directEffect = QRegion();
    m_directEffectFrames = 0;
    QImage* store = directTarget();
    if (!store) {
        update(whole | moved);
        return;
    }
    // The layer knows only what its last two frames touched: after more, all of it is drawn.
    if (effectFrames > 1) {
        whole |= moved;
        moved = QRegion();
    }
    // What is drawn over the particles (the text) is drawn again wherever they changed
    // beneath it, over freshly composed pixels.
    auto* effect = qobject_cast<EffectCanvasView*>(m_overlay.data());
    QRegion covered;
    if (showsTextBlock() && !m_textImage.isNull())
        covered += textBlockRect().toAlignedRect().adjusted(-2, -2, 2, 2);
    if (effect)
        covered += effect->overlayArea().translated(effect->pos());
    whole |= moved & covered.boundingRect();
    moved -= whole;
    if (whole.isEmpty() && moved.isEmpty())
        return;
    // The store keeps the last frame: only pixels that change are written (every one of them
    // anew, so nothing needs clearing first). A header over its pixels at the view's scale.
    QImage target(const_cast<uchar*>(store->constBits()), store->width(), store->height(), store->bytesPerLine(),
                  store->format());
    target.setDevicePixelRatio(devicePixelRatioF());
    {
        QPainter p(&target);
        m_glow.setSize(m_screenSize, devicePixelRatioF());
        const Frame frame = paintFrame();
        const EffectLayer* layer = effect ? &effect->layer() : nullptr;
        if (!moved.isEmpty())
            m_glow.composeFlash(p, moved, layer, frame.gradientRotation, frame.glowIntensity, kVeilOpacity, true);
        if (!whole.isEmpty()) {
            p.setClipRegion(whole);
            paintFused(p, whole);
        }
    }
    // Sent as a few dozen rectangles around what changed: a display server's work grows with
    // the area it is sent and with the number of rectangles times the clip's.
    QRegion sent = whole;
    if (!moved.isEmpty() && effect) {
        const int band = std::max(1, int(std::lround(128 * devicePixelRatioF())) / EffectLayer::tileSize);
        QRegion runs = effect->layer().changedRuns(band, 2 * band).translated(effect->pos()) & moved;
        if (runs.rectCount() > 48)
            runs = moved.boundingRect();
        sent += runs;
    }
    // Many rectangles that fill most of their bounds go as those bounds: one request, and one
    // damage rectangle for a compositor to take, for a few more pixels.
    if (sent.rectCount() > 64 || (sent.rectCount() > 4 && 4 * area(sent) >= 3 * area(sent.boundingRect())))
        sent = sent.boundingRect();
    QWidget* top = window();
    top->backingStore()->flush(sent, top->windowHandle());
    ++m_directFrames;
    m_frames.framePresented();
}
