// The edge flash, one picture per effect, over a sample desktop so the veil's
// translucency shows.
#include "Gallery.h"

#include "arrival/AudioManager.h"
#include "arrival/FlashPanelManager.h"
#include "arrival/SiriEdgeFlashView.h"
#include "model/PingEffect.h"

#include <QCoreApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>

namespace {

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
        for (int y = w.top() + 60; y < w.bottom() - 30; y += 26)
            p.fillRect(QRect(w.left() + 30, y, (w.width() - 60) * (3 + (y / 26) % 3) / 5, 10),
                       QColor(90, 90, 100));
    }
    return img;
}

} // namespace

GALLERY_PAGE(flash_edge)
{
    const QSize size(1280, 800);
    FlashPanelManager::Environment env;
    env.flashStyle = [] { return QStringLiteral("siri"); };
    env.screens = [] { return QList<QScreen*>(); };
    env.timers = FlashPanelManager::systemEnvironment().timers;
    FlashPanelManager manager(std::make_unique<AudioManager>(QStringLiteral(":/none")), env);
    const QImage desktop = sampleDesktop(size);
    for (PingEffect effect : PingEffects::allCases()) {
        manager.show(QStringLiteral("Let's grab coffee"), QStringLiteral("Grace Hopper"), true, effect);
        gallery::advance(30);
        SiriEdgeFlashView view(&manager, QSizeF(size));
        view.setAttribute(Qt::WA_DontShowOnScreen);
        view.show();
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
