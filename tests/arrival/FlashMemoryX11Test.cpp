// Flashes at 4K give their memory back: after a run of flashes with full-screen effects, the
// idle process holds within 10 % of what it held before them.
#include "arrival/AudioManager.h"
#include "arrival/FakeTimers.h"
#include "arrival/FlashPanel.h"
#include "arrival/FlashPanelManager.h"
#include "arrival/SiriEdgeFlashView.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace {

// Resident memory of this process, in kilobytes.
long residentKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

TEST(FlashMemory, IdleAfterFlashesIsWithinATenthOfBefore)
{
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().size(), QSize(3840, 2160));
    FakeTimers timers;
    FlashPanelManager::Environment env = FlashPanelManager::systemEnvironment();
    env.flashStyle = [] { return QStringLiteral("siri"); };
    env.timers = timers.factory();
    env.screens = [] { return QList<QScreen*>{QGuiApplication::primaryScreen()}; };
    FlashPanelManager manager(std::make_unique<AudioManager>(QStringLiteral(":/none")), env);
    // As the program does after start-up: what every flash needs is made once, beforehand.
    manager.prepare();
    const auto flash = [&](PingEffect effect) {
        manager.show(QStringLiteral("Look at this"), QStringLiteral("Ada"), true, effect);
        ASSERT_TRUE(testutil::waitUntil([&] {
            const auto panels = manager.flashPanels();
            return !panels.isEmpty() && panels.first()->windowHandle()->isExposed();
        }));
        auto* view = qobject_cast<SiriEdgeFlashView*>(static_cast<FlashPanel*>(manager.flashPanels().first())->contentView());
        ASSERT_NE(view, nullptr);
        const int shown = view->frameClock().framesShown();
        ASSERT_TRUE(testutil::waitUntil([&] { return view->frameClock().framesShown() >= shown + 5; }, 20000));
        manager.dismiss();
        ASSERT_TRUE(testutil::waitUntil([&] { return manager.flashPanels().isEmpty(); }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    // One flash of each kind first: fonts, glyphs and the code paths are then loaded.
    for (PingEffect e : {PingEffect::rain, PingEffect::love, PingEffect::none})
        flash(e);
    testutil::spin(1000);
    const long before = residentKb();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 12; ++i)
        flash(i % 3 == 0 ? PingEffect::rain : i % 3 == 1 ? PingEffect::fireworks : PingEffect::love);
    testutil::spin(1000); // the memory goes back a moment after the last flash
    const long after = residentKb();
    std::printf("resident before %ld kB, after 12 flashes at 4K %ld kB\n", before, after);
    EXPECT_LE(after, before + before / 10);
}

} // namespace
