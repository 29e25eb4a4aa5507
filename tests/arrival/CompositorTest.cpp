// Under a compositor the flash is translucent: the desktop shows through the veil.
#include "arrival/AudioManager.h"
#include "arrival/FlashPanelManager.h"
#include "arrival/FakeTimers.h"
#include "platform/desktop/X11.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QWindow>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QWidget>

namespace {

TEST(FlashUnderCompositor, DesktopShowsThroughTheVeil)
{
    ASSERT_TRUE(x11::isX11());
    QWidget backdrop;
    backdrop.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    backdrop.setAutoFillBackground(true);
    QPalette pal = backdrop.palette();
    pal.setColor(QPalette::Window, QColor(255, 0, 0));
    backdrop.setPalette(pal);
    backdrop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    backdrop.show();
    ASSERT_TRUE(testutil::waitUntil([&] { return backdrop.windowHandle() && backdrop.windowHandle()->isExposed(); }));

    FakeTimers timers;
    FlashPanelManager::Environment env = FlashPanelManager::systemEnvironment();
    env.flashStyle = [] { return QStringLiteral("siri"); };
    env.timers = timers.factory();
    FlashPanelManager manager(std::make_unique<AudioManager>(QStringLiteral(":/none")), env);
    manager.show(QStringLiteral("Can you see through me?"), QStringLiteral("Ada"), true, PingEffect::none);
    ASSERT_TRUE(testutil::waitUntil([&] {
        const auto panels = manager.flashPanels();
        return !panels.isEmpty() && panels.first()->windowHandle()->isExposed();
    }));
    testutil::spin(800); // the text fades in, the compositor redraws

    const QString shot = QDir(testutil::buildDir()).filePath(QStringLiteral("arrival-compositor-flash.png"));
    QProcess import;
    import.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), shot});
    ASSERT_TRUE(import.waitForFinished(20000));
    QImage img(shot);
    ASSERT_FALSE(img.isNull()) << shot.toStdString();

    // Inside the veil, away from glow and text: red darkened to a quarter, not black.
    const QColor veiled = img.pixelColor(330, 250);
    EXPECT_NEAR(veiled.red(), 64, 12);
    EXPECT_LT(veiled.green(), 12);
    EXPECT_LT(veiled.blue(), 12);
    // Along the top edge the glow lights the screen up.
    const QColor edge = img.pixelColor(640, 4);
    EXPECT_GT(edge.red() + edge.green() + edge.blue(), 3 * 64 + 60);
    std::printf("screenshot: %s\n", qPrintable(shot));
}

} // namespace
