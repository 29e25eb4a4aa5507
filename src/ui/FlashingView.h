#pragma once
// A flash without a message for the floating friends panel: the red edge glow and over it a
// dark card saying "Hey! name is looking for you!" whose outline wobbles. Self-contained:
// it reads nothing of the rest of the system and has no tap action. The wobble runs from the
// view's frame clock while it is shown; the outline is laid out at the main screen's size,
// centred on the view.
#include "effects/CardText.h"
#include "effects/ClassicCard.h"
#include "effects/RippleEffect.h"
#include "effects/ShownFrames.h"

#include <QWidget>

#include <functional>
#include <optional>

class FlashingView : public QWidget {
    Q_OBJECT
public:
    explicit FlashingView(QWidget* parent = nullptr);
    ~FlashingView() override;

    // The card's fixed text.
    static QString text();

    // Seconds the view has been shown (the frozen time, when set).
    double elapsed() const;
    // The wobble phase now (radians, kept below 2 pi).
    double maskPhase() const;
    // Stops the clock at the given time (for still pictures); nullopt runs it again.
    void setAnimationTime(std::optional<double> seconds);

    // The main screen's size, asked at every frame; none gives a 100 x 100 area.
    using MainScreenSize = std::function<std::optional<QSizeF>()>;
    void setMainScreenSize(MainScreenSize source);
    QSizeF maskSize() const;

    // Where the text is drawn (view coordinates).
    QRectF textRect() const;
    const classicflash::ClassicCard& card() const { return m_card; }
    RippleEffect<int>& ripple() { return m_ripple; }
    FrameClock& frameClock() { return m_time.frames(); }

signals:
    void framePainted();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool produceFrame();
    void prepareCard();
    void paintContent(QPainter& p, const QRegion& region);

    classicflash::ClassicCard m_card;
    classicflash::CardText m_text;
    RippleEffect<int> m_ripple{QPointF(0, 0), 0};
    MainScreenSize m_mainScreen;
    ShownFrames m_time;
    bool m_rippling = false;
    RippleBuffers m_rippleBuffers;
};
