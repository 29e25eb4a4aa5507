// The update controller: without a feed it says so; with an http(s) feed it only opens that
// page; anything else is not a feed.
#include "platform/log/Log.h"
#include "services/UpdateController.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

struct Logged {
    Logged() { setLogSink([this](const QString& l) { lines << l; }); }
    ~Logged() { setLogSink({}); }
    QStringList lines;
};

TEST(UpdateController, FeedSettingDecidesWhatACheckDoes)
{
    const struct {
        QString setting;
        bool isFeed;
    } cases[] = {
        {"", false},
        {"   ", false},
        {"https://updates.example.com/brelvo.xml", true},
        {"http://updates.example.com/brelvo", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.toStdString());
        Logged log;
        QList<QUrl> opened;
        UpdateController controller(c.setting, [&](const QUrl& u) {
            opened << u;
            return true;
        });
        EXPECT_FALSE(controller.canCheckForUpdates());
        controller.startUpdater();
        EXPECT_TRUE(controller.canCheckForUpdates());
        QSignalSpy finished(&controller, &UpdateController::checkFinished);
        controller.checkForUpdates();
        ASSERT_EQ(finished.size(), 1);
        if (c.isFeed) {
            EXPECT_EQ(opened, QList<QUrl>{QUrl(c.setting)});
            EXPECT_EQ(finished.at(0).at(0).toString(),
                      "The update feed " + c.setting + " was opened in your browser.");
        } else {
            EXPECT_TRUE(opened.isEmpty());
            // Words for a user in the window; the developers' words in the log.
            EXPECT_EQ(finished.at(0).at(0).toString(), UpdateController::kNoFeedMessage);
            EXPECT_FALSE(UpdateController::kNoFeedMessage.contains("feed"));
            EXPECT_TRUE(log.lines.contains("UpdateController: No update feed is configured"));
        }
    }
}

TEST(UpdateController, TheFeedIsLoggedWithoutItsQueryOrCredentials)
{
    Logged log;
    // An opener that fails: the check says so, and neither the log nor the answer carries
    // the feed's secrets.
    UpdateController controller("https://user:secret@updates.example.com/feed?token=abc", [](const QUrl&) { return false; });
    controller.startUpdater();
    QSignalSpy finished(&controller, &UpdateController::checkFinished);
    controller.checkForUpdates();
    ASSERT_EQ(finished.size(), 1);
    const QString answer = finished.at(0).at(0).toString();
    EXPECT_EQ(answer, "The update feed https://updates.example.com/feed could not be opened: no browser took it.");
    EXPECT_TRUE(log.lines.contains("UpdateController: The update feed could not be opened"));
    for (const QString& l : log.lines + QStringList{answer}) {
        EXPECT_FALSE(l.contains("secret")) << l.toStdString();
        EXPECT_FALSE(l.contains("abc")) << l.toStdString();
    }
    EXPECT_TRUE(log.lines.contains("UpdateController: Update feed is https://updates.example.com/feed"));
}

} // namespace
