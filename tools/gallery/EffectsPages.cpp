// The full-screen effects, each at a chosen moment of a seeded run, over the flash's veil.
#include "Gallery.h"

#include "effects/EffectViews.h"

#include <QPainter>
#include <QWidget>
#include <memory>

namespace {

const QSizeF screenSize(1280, 800);

// Stands for the flash view beneath the effect: a dark desktop under the black veil.
class Backdrop : public QWidget {
public:
    Backdrop() { resize(screenSize.toSize()); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QLinearGradient g(0, 0, width(), height());
        g.setColorAt(0, QColor(40, 52, 78));
        g.setColorAt(1, QColor(18, 20, 30));
        p.fillRect(rect(), g);
        p.fillRect(rect(), QColor(0, 0, 0, 191));
    }
};

// Runs the view's engine for seconds of 60 Hz frames, then draws the next frame the way the
// flash's frame clock does (into the view's layer) and saves it.
template <class View>
void shoot(View* view, Backdrop& backdrop, double seconds, const char* name, gallery::Appearance a)
{
    view->engine().start(screenSize.width(), screenSize.height());
    for (int i = 0; i < int(seconds * 60); ++i)
        view->engine().update(1.0 / 60);
    view->advanceFrame(seconds);
    gallery::saveWidget(&backdrop, name, a);
}

std::shared_ptr<EffectRandom> seeded(std::uint64_t seed)
{
    return std::make_shared<SeededEffectRandom>(seed);
}

} // namespace

GALLERY_PAGE(effect_fireflies)
{
    Backdrop b;
    shoot(new FirefliesCanvasView(screenSize, &b, seeded(1), std::make_shared<ManualEffectClock>()), b, 6,
          "effect_fireflies", appearance);
}

GALLERY_PAGE(effect_fireworks)
{
    Backdrop b;
    shoot(new FireworksCanvasView(screenSize, &b, seeded(5), std::make_shared<ManualEffectClock>()), b, 3.2,
          "effect_fireworks", appearance);
}

GALLERY_PAGE(effect_rain)
{
    Backdrop b;
    shoot(new RainCanvasView(screenSize, QColor::fromRgbF(0.8f, 0.85f, 1.0f), &b, seeded(3),
                             std::make_shared<ManualEffectClock>()),
          b, 5, "effect_rain", appearance);
}

GALLERY_PAGE(effect_snow)
{
    Backdrop b;
    shoot(new SnowCanvasView(screenSize, &b, seeded(4), std::make_shared<ManualEffectClock>()), b, 10, "effect_snow",
          appearance);
}

GALLERY_PAGE(effect_hearts)
{
    Backdrop b;
    shoot(new HeartPhysicsView(screenSize, "Dinner at eight? I booked the little place by the river.", "Ada Lovelace",
                               &b, seeded(6), std::make_shared<ManualEffectClock>()),
          b, 4, "effect_hearts", appearance);
}
