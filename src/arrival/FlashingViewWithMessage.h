#pragma once
// The classic-style flash: a red glow along the screen's edges under a dark card with a
// wobbling outline, the sender's name in glitching type and the message in large type near
// the bottom. A click anywhere dismisses the flash on every screen; the ping's effect is
// not shown in this style.
// One frame clock drives everything that moves (the outline, the glitch, the message's
// cross-fade): each tick repaints only the band the outline can reach and the text that
// changed. The phase runs from the time the view has been shown, kept below 2 pi.
#include "arrival/GlitchTextEffect.h"
#include "effects/CardText.h"
#include "effects/ClassicCard.h"
#include "effects/RippleEffect.h"
#include "effects/ShownFrames.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class FlashPanelManager;

// The card's texts and where they go: the sender line and the message (at most 600 wide)
// stacked 16 apart, the message ending 150 above the card's bottom.
class FullScreenBackgroundWithMessage {
public:
    static constexpr double kSpacing = 16;
    static constexpr double kBottomSpace = 150;
    static constexpr double kMessageMaxWidth = 600;
    static constexpr double kMessageFontSize = 26;
    static constexpr double kFadeSeconds = 0.3;

    // Lays out the texts for a card of this size; cheap when nothing changed.
    void setTexts(const QString& message, const QString& senderName, const QSizeF& card, qreal dpr);
    QRectF messageRect() const { return m_messageRect; }
    QRectF senderRect() const { return m_senderRect; }
    const classicflash::CardText& message() const { return m_message; }
    const classicflash::CardText& sender() const { return m_sender; }
    // The text the message cross-fades from, and its place.
    const classicflash::CardText& previousMessage() const { return m_previous; }
    QRectF previousMessageRect() const { return m_previousRect; }
    // Starts a cross-fade from the message shown now (when the new text differs).
    void beginFade() { m_fading = true; }
    void endFade();

private:
    void place(const QSizeF& card);

    classicflash::CardText m_message, m_sender, m_previous;
    QRectF m_messageRect, m_senderRect, m_previousRect;
    QSizeF m_card;
    qreal m_dpr = 0;
    bool m_fading = false;
};

class FlashingViewWithMessage : public QWidget {
    Q_OBJECT
public:
    FlashingViewWithMessage(FlashPanelManager* manager, const QSizeF& screenSize, QWidget* parent = nullptr,
                            std::shared_ptr<EffectRandom> random = {});
    ~FlashingViewWithMessage() override;

    FlashPanelManager* manager() const { return m_manager; }
    QSizeF screenSize() const { return m_screenSize; }

    // Seconds shown (the frozen time, when set).
    double elapsed() const;
    double maskPhase() const;
    // Stops the clock at the given time (for still pictures and tests); nullopt runs it again.
    void setAnimationTime(std::optional<double> seconds);

    const classicflash::ClassicCard& card() const { return m_card; }
    const FullScreenBackgroundWithMessage& content() const { return m_content; }
    const GlitchTextEffect& glitch() const { return m_glitch; }
    // The message's opacity now and that of the text it fades from (0..1).
    double messageOpacity() const;
    RippleEffect<int>& ripple() { return m_ripple; }
    FrameClock& frameClock() { return m_time.frames(); }

signals:
    void framePainted();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool produceFrame();
    void updateTexts();
    void prepare();
    void paintContent(QPainter& p, const QRegion& region);
    // Repaints the region because its content changed.
    void repaintChanged(const QRegion& region);
    QRect textArea(const QRectF& r, double margin) const;

    QPointer<FlashPanelManager> m_manager;
    QSizeF m_screenSize;
    classicflash::ClassicCard m_card;
    FullScreenBackgroundWithMessage m_content;
    GlitchTextEffect m_glitch;
    RippleEffect<int> m_ripple{QPointF(0, 0), 0};
    ShownFrames m_time;
    std::optional<double> m_fadeStart; // elapsed() when the message last changed
    bool m_fadeDrawn = true;           // the last frame showed the fade's end
    bool m_rippling = false;
    RippleBuffers m_rippleBuffers;
};
