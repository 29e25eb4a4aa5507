// The desktop's mail opener with the real xdg-utils, in a private XDG world: it reports a
// mail application only when a mailto: handler is set, installed, and took the address.
#include "platform/desktop/MailOpener.h"
#include "support/MailtoWorld.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QElapsedTimer>

namespace {

const QUrl kUrl = QUrl::fromEncoded("mailto:a@example.com?subject=Hi%20there&body=x%26y", QUrl::StrictMode);

bool openWithDesktopOpener()
{
    return QCoro::waitFor(MailOpener::shared()->open(kUrl));
}

TEST(MailOpener, WithoutAMailtoHandlerNoMailApplicationIsReported)
{
    MailtoWorld world;
    EXPECT_FALSE(openWithDesktopOpener());

    // Set as the default once, its entry since removed.
    world.registerClient(MailtoWorld::kRecord);
    ASSERT_TRUE(QFile::remove(world.entryPath()));
    EXPECT_FALSE(openWithDesktopOpener());
    EXPECT_EQ(world.received(), QByteArray());
}

TEST(MailOpener, ARegisteredMailClientGetsTheAddress)
{
    const QByteArray record = MailtoWorld::kRecord;
    const struct {
        const char* what;
        QByteArray script;
        bool taken;
    } clients[] = {
        {"hands it to a running instance and exits", record + "exit 0\n", true},
        {"stays open with the draft", record + "exec sleep 8\n", true},
        {"fails", record + "exit 1\n", false},
    };
    for (const auto& c : clients) {
        SCOPED_TRACE(c.what);
        MailtoWorld world;
        world.registerClient(c.script);
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(openWithDesktopOpener(), c.taken);
        EXPECT_LT(clock.elapsed(), MailOpener::kWatchMs + 3000);
        // A client still running when the opener answered may write a moment later.
        EXPECT_TRUE(testutil::waitUntil([&] { return !world.received().isEmpty(); }, 10000));
        EXPECT_EQ(world.received(), kUrl.toEncoded());
    }
}

TEST(MailOpener, AnInstalledOpenerTakesThePlaceOfTheDesktops)
{
    struct Recorder : MailOpener {
        QCoro::Task<bool> open(QUrl u) override
        {
            seen << u;
            co_return false;
        }
        QList<QUrl> seen;
    } recorder;
    MailOpener::setShared(&recorder);
    EXPECT_FALSE(openWithDesktopOpener());
    MailOpener::setShared(nullptr);
    EXPECT_EQ(recorder.seen.size(), 1);
    EXPECT_NE(MailOpener::shared(), &recorder);
}

} // namespace
