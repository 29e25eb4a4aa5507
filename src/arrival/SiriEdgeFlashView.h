#pragma once
// The edge-style flash: a dark veil over the whole screen, the ping's effect, a slowly
// turning rainbow glow along the edges and the sender and message in large type.
// One frame clock drives every animated layer of the view (glow, text, effect engine,
// vector animation): each tick steps each layer once and repaints the union of what
// changed; no layer has a timer of its own.
#include "arrival/EdgeFlashAnimation.h"
#include "arrival/EdgeGlow.h"
#include "effects/FrameClock.h"
#include "model/PingEffect.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <optional>

class FlashPanelManager;

class SiriEdgeFlashView : public QWidget {
    Q_OBJECT
public:
    SiriEdgeFlashView(FlashPanelManager* manager, const QSizeF& screenSize,
                      QWidget* parent = nullptr);
    ~SiriEdgeFlashView() override;

    FlashPanelManager* manager() const { return m_manager; }
    QSizeF screenSize() const { return m_screenSize; }

    // Seconds since the view was first shown (or the frozen time).
    double elapsed() const;
    // The animated values now.
    edgeflash::Frame currentFrame() const { return edgeflash::frameAt(elapsed()); }
    // Stops the clock at the given time (for still pictures); nullopt runs it again.
    void setAnimationTime(std::optional<double> seconds);

    // The overlay showing the current effect, or nullptr (none, door knock).
    QWidget* effectOverlay() const { return m_overlay; }
    PingEffect overlayEffect() const { return m_overlayEffect; }
    // The text block is left out while the hearts effect shows its own text.
    bool showsTextBlock() const;
    // Where the sender line and the message are laid out (view coordinates, full scale).
    QRectF senderRect() const { return m_senderRect; }
    QRectF messageRect() const { return m_messageRect; }
    double messageColumnWidth() const { return edgeflash::messageMaxWidth(m_screenSize); }

    // Lays out and renders the text block for these texts (also without a manager).
    void prepareText(const QString& sender, const QString& message);

    // The panel's frame clock (its counts of frames shown and missed).
    FrameClock& frameClock() { return m_frames; }
    // Frames written straight into the window's backing store (only what changed), the others
    // having gone through an ordinary repaint.
    int framesWrittenDirectly() const { return m_directFrames; }

signals:
    // A frame was painted (once per frame of the clock).
    void framePainted();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Foreground;
    class GlowStrip;

    bool produceFrame(double date);
    // Asks for region (view coordinates) to be drawn again in the fused pass: written
    // straight into the window's backing store and sent on its own when that store already
    // holds this view's frame, else through an ordinary repaint.
    // effectMoved: the region comes from the effect layer's changed tiles (only the tiles
    // that changed in it are written).
    void repaintFused(const QRegion& region, bool effectMoved = false);
    void presentDirect();
    QImage* directTarget() const;
    // Veil, effect, glow and text for region, onto a painter at the view's origin.
    void paintFused(QPainter& p, const QRegion& region);
    // Whether this view draws veil, effect, glow and text itself in one pass (no overlay or
    // a particle effect); the vector animations keep the layered widgets.
    void setFused(bool fused);
    void updateEffect();
    void updateText();
    void layoutText();
    void paintForeground(QPainter& p, const QRegion& region);
    void paintStrip(QPainter& p, int strip);
    void placeStrips();
    QRectF textBlockRect() const;

    QPointer<FlashPanelManager> m_manager;
    QSizeF m_screenSize;
    Foreground* m_foreground = nullptr;
    QList<GlowStrip*> m_strips;
    QPointer<QWidget> m_overlay;
    PingEffect m_overlayEffect = PingEffect::none;
    bool m_overlayMade = false;

    edgeflash::EdgeGlowRenderer m_glow;
    QElapsedTimer m_clock;
    std::optional<double> m_frozen;
    std::optional<double> m_paintTime; // the current frame's time: one value for all strips
    edgeflash::Frame paintFrame() const;
    FrameClock m_frames;
    double m_overlayStart = 0; // elapsed() when the overlay was made
    double m_glowRotation = -1, m_glowIntensity = -1; // the glow values last asked to paint
    bool m_textSettled = false;
    bool m_fused = false;
    bool m_storeCurrent = false; // the window's backing store holds a whole frame of this view
    bool m_directQueued = false;
    QRegion m_directPending;     // drawn whole
    QRegion m_directEffect;      // drawn where the effect's tiles changed
    int m_directEffectFrames = 0; // effect frames since the last direct frame
    int m_directFrames = 0;

    QString m_sender, m_message;
    QImage m_textImage;      // the text block with its shadow, rendered once per content
    QRectF m_textImageRect;  // where the image goes at full scale
    QRectF m_senderRect, m_messageRect;
};
