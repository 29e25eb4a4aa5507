// The flashes over a sample desktop so their translucency shows: the edge flash, one
// picture per effect; the classic flash (plain, glitching, a second message fading in); the
// floating panel's flashing view.
#include "Gallery.h"

#include "arrival/AudioManager.h"
#include "arrival/FlashPanelManager.h"
#include "arrival/FlashingViewWithMessage.h"
#include "arrival/SiriEdgeFlashView.h"
#include "model/PingEffect.h"
#include "ui/FlashingView.h"

#include <QCoreApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>

namespace {

// Paints a diagonal gradient with two overlapping light windows, each with a title strip and grey
// text bars. A bar's width is (y / 26) % 3 + 3 fifths of the inner width. In the first window, y =
// 170 gives 6 % 3 = 0, so the bar is 3/5 of 560 = 336 px wide.
QImage sampleDesktop(QSize size)
{
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    QLinearGradient bg(0, 0, size.width(), size.height());
    bg.setColorAt(0, QColor(38, 92, 150));
    bg.setColorAt(1, QColor(180, 120, 170));
    p.fillRect(img.rect(), bg);
    // Two application windows with some text-like lines.
    const QRect windows[] = {QRect(120, 110, 620, 420), QRect(520, 300, 640, 380)};
    for (const QRect& w : windows) {
        p.fillRect(w, QColor(250, 250, 250));
        p.fillRect(QRect(w.topLeft(), QSize(w.width(), 30)), QColor(225, 225, 230));
        // Rows start 60 px below the window's top and stop 30 px above its bottom, stepping by 26
        // px.
        for (int y = w.top() + 60; y < w.bottom() - 30; y += 26)
            p.fillRect(QRect(w.left() + 30, y, (w.width() - 60) * (3 + (y / 26) % 3) / 5, 10),
                       QColor(90, 90, 100));
    }
    return img;
}

// The widget's own pixels composed over the sample desktop, as a compositor would.
QImage overDesktop(QWidget& view, const QImage& desktop)
{
    QImage flash(view.size(), QImage::Format_ARGB32_Premultiplied);
    flash.fill(Qt::transparent);
    // The image starts transparent, and only DrawChildren is passed, not DrawWindowBackground. The
    // widget's own alpha is therefore kept, and translucent parts of the flash let the desktop
    // through once composed.
    view.render(&flash, QPoint(), QRegion(), QWidget::DrawChildren);
    QImage img = desktop;
    // The temporary QPainter ends with this statement, so img is fully painted before it is
    // returned.
    QPainter(&img).drawImage(0, 0, flash);
    return img;
}

} // namespace

GALLERY_PAGE(flash_classic)
{
    const QSize size(1280, 800);
    FlashPanelManager::Environment env;
    // The style callback forces the classic flash and the screen list is empty. Timers come from
    // the system environment, so the manager's timed work runs during gallery::advance.
    env.flashStyle = [] { return QStringLiteral("classic"); };
    env.screens = [] { return QList<QScreen*>(); };
    env.timers = FlashPanelManager::systemEnvironment().timers;
    FlashPanelManager manager(std::make_unique<AudioManager>(QStringLiteral(":/none")), env);
    const QImage desktop = sampleDesktop(size);
    // The message is given to the manager, with 30 ms of events, before the view is built over
    // that manager.
    manager.show(QStringLiteral("Let's grab coffee"), QStringLiteral("Grace Hopper"), true, PingEffect::none);
    gallery::advance(30);
    FlashingViewWithMessage view(&manager, QSizeF(size), nullptr, std::make_shared<SeededEffectRandom>(7));
    view.setAttribute(Qt::WA_DontShowOnScreen);
    // Time 0 is set before show so the view starts at the beginning of its animation. Each later
    // setAnimationTime then picks an exact moment.
    view.setAnimationTime(0.0);
    view.show();
    // Aligned (after an even number of glitch ticks), then split.
    view.setAnimationTime(1.2);
    gallery::saveImage(overDesktop(view, desktop), QStringLiteral("flash-classic"), appearance);
    // Steps in 0.05 s from 1.25 until just below 2.0 and stops at the first time the glitch is
    // animating with a nonzero random offset. If no step qualifies, the glitch picture is taken at
    // the last step tried.
    for (double t = 1.25; t < 2.0; t += 0.05) {
        view.setAnimationTime(t);
        if (view.glitch().isAnimating() && view.glitch().randomOffset() != 0)
            break;
    }
    gallery::saveImage(overDesktop(view, desktop), QStringLiteral("flash-classic-glitch"), appearance);
    manager.show(QStringLiteral("This is how the message will be shown when it is long enough to wrap"),
                 QStringLiteral("Test User"), true, PingEffect::none);
    gallery::advance(30);
    // After the longer second message is shown, elapsed() + 0.15 captures the change shortly after
    // it starts. A further 0.4 s on gives the settled long message.
    view.setAnimationTime(view.elapsed() + 0.15);
    gallery::saveImage(overDesktop(view, desktop), QStringLiteral("flash-classic-crossfade"), appearance);
    view.setAnimationTime(view.elapsed() + 0.4);
    gallery::saveImage(overDesktop(view, desktop), QStringLiteral("flash-classic-long"), appearance);
}

GALLERY_PAGE(flashing_view)
{
    // The floating friends panel's size, with the main screen's size for the mask.
    const QSize size(360, 520);
    FlashingView view;
    // The callback supplies a main screen size for the mask. At the second capture it is replaced
    // with an empty optional to picture the case with no screen.
    view.setMainScreenSize([] { return std::optional<QSizeF>(QSizeF(1280, 800)); });
    view.resize(size);
    view.setAnimationTime(0.7);
    gallery::saveImage(overDesktop(view, sampleDesktop(size)), QStringLiteral("flashing-view"), appearance);
    view.setMainScreenSize([] { return std::optional<QSizeF>(); });
    gallery::saveImage(overDesktop(view, sampleDesktop(size)), QStringLiteral("flashing-view-no-screen"), appearance);
}

GALLERY_PAGE(flash_edge)
{
    const QSize size(1280, 800);
    FlashPanelManager::Environment env;
    env.flashStyle = [] { return QStringLiteral("siri"); };
    env.screens = [] { return QList<QScreen*>(); };
    env.timers = FlashPanelManager::systemEnvironment().timers;
    FlashPanelManager manager(std::make_unique<AudioManager>(QStringLiteral(":/none")), env);
    const QImage desktop = sampleDesktop(size);
    // One picture per PingEffects case, named flash-edge- plus the raw value. A new view is built
    // each time and destroyed at the end of the iteration.
    for (PingEffect effect : PingEffects::allCases()) {
        manager.show(QStringLiteral("Let's grab coffee"), QStringLiteral("Grace Hopper"), true, effect);
        gallery::advance(30);
        SiriEdgeFlashView view(&manager, QSizeF(size));
        view.setAttribute(Qt::WA_DontShowOnScreen);
        view.show();
        // 1200 ms of real events lets the effect run before the animation time is pinned at 1.2
        // for the capture.
        gallery::advance(1200); // the effects run for a while
        view.setAnimationTime(1.2);
        // The flash window's own pixels, then composed over the desktop as a compositor would.
        QImage flash(size, QImage::Format_ARGB32_Premultiplied);
        flash.fill(Qt::transparent);
        view.render(&flash, QPoint(), QRegion(), QWidget::DrawChildren);
        QImage img = desktop;
        QPainter(&img).drawImage(0, 0, flash);
        gallery::saveImage(img, QStringLiteral("flash-edge-") + PingEffects::rawValue(effect),
                           appearance);
    }
}
