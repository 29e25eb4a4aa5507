// The floating panel's window on a private X server with a window manager, with and without
// a compositor: where it goes, above others and on every desktop, and its round shape (a
// shape mask where nothing blends the translucent corners).
#include "cloud/FloatingPanelModel.h"
#include "cloud/FriendsViewModel.h"
#include "cloud/MessagesViewModel.h"
#include "platform/desktop/X11.h"
#include "support/TestUtil.h"
#include "ui/FloatingPanel.h"

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <gtest/gtest.h>

namespace {

// Friends that never listen: the panel shows its placeholder.
class NoFriends : public FriendsViewModel {
public:
    NoFriends() : FriendsViewModel(nullptr, nullptr) {}
    void startListening() override {}
};

QString xprop(WId id)
{
    QProcess p;
    p.start("xprop", {"-id", QString::number(id), "_NET_WM_STATE", "_NET_WM_DESKTOP"});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

TEST(FloatingPanelX11, FloatsAboveOnEveryDesktopAndIsRound)
{
    testutil::ScopedConfigHome config;
    qputenv("XDG_DATA_HOME", config.path().toUtf8());
    const bool compositor = qEnvironmentVariable("WITH_X11_COMPOSITOR") == "1";
    if (compositor)
        ASSERT_TRUE(testutil::waitUntil([] { return x11::hasCompositor(); }, 5000));
    else
        ASSERT_FALSE(x11::hasCompositor());

    auto* panel = new FloatingPanel(new FloatingPanelModel(new NoFriends, new MessagesViewModel));
    panel->present();
    ASSERT_TRUE(testutil::waitUntil([&] { return panel->isVisible() && panel->pos() == QPoint(1280 - 150, 100); }));
    EXPECT_EQ(panel->usesShapeMask(), !compositor);
    ASSERT_TRUE(testutil::waitUntil([&] { return xprop(panel->winId()).contains("_NET_WM_STATE_ABOVE"); }));
    EXPECT_TRUE(xprop(panel->winId()).contains("_NET_WM_DESKTOP(CARDINAL) = 4294967295"));

    // What reaches the screen: the gradient in the middle, the desktop in the corners.
    testutil::spin(300);
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, 1130 - 10, 100 - 10, 120, 120).toImage();
    const QRgb middle = shot.pixel(10 + 12, 10 + 50);
    EXPECT_GT(qBlue(middle), 150);
    EXPECT_LT(qGreen(middle), 140);
    EXPECT_EQ(shot.pixel(10 + 1, 10 + 1), shot.pixel(2, 2)) << "a corner does not show the desktop";

    // Closing deletes it.
    QPointer<FloatingPanel> gone(panel);
    panel->close();
    EXPECT_TRUE(testutil::waitUntil([&] { return gone.isNull(); }));
}

} // namespace
