#pragma once
// Two friends on one embedded cloud: Ann, a test client (road_profile) that sends, and Ben,
// the real brelvo program, signed in on his own profile before it starts.
#include "app/AppProcess.h"
#include "cloud/RoadProcess.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudStore.h"

#include <QColor>
#include <QImage>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

class AppPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        QDir().mkpath(root.path() + "/data/brelvo");
        {
            RoadProcess benSignUp(ROAD_PROFILE, root.path(), "ben");
            benId = signUp(benSignUp, "ben@example.com");
        }
        ann = std::make_unique<RoadProcess>(ROAD_PROFILE, root.path(), "ann");
        annId = signUp(*ann, "ann@example.com");
        ASSERT_FALSE(annId.isEmpty());
        ASSERT_FALSE(benId.isEmpty());

        CloudSeeder seeder(root.path() + "/data/brelvo/cloud.sqlite");
        const CloudCollectionRef users = CloudStore::collection("users");
        ASSERT_TRUE(seeder.setData(users.document(annId), {{"name", "Ann"}, {"email", "ann@example.com"},
                                                           {"profile_completed", true}}).ok());
        ASSERT_TRUE(seeder.setData(users.document(benId), {{"name", "Ben"}, {"email", "ben@example.com"},
                                                           {"profile_completed", true}}).ok());
        ASSERT_TRUE(seeder.setData(users.document(annId).collection("friends").document(benId),
                                   {{"friend_user_id", benId}, {"name", "Ben"}}).ok());
        ASSERT_TRUE(seeder.setData(users.document(benId).collection("friends").document(annId),
                                   {{"friend_user_id", annId}, {"name", "Ann"}}).ok());
        ben = std::make_unique<AppProcess>(root.path(), "ben");
    }

    static QString signUp(RoadProcess& p, const QString& email)
    {
        if (p.waitFor("READY").isEmpty())
            return {};
        p.send("signup " + email + " correct-horse-battery");
        return p.waitFor("UID ", 30000).mid(4);
    }

    // Ann sends an urgent ping (it stays on screen); the delivery method she reports.
    QString annSends(const QString& text)
    {
        ann->send(QString("send %1 Ben 1 %2").arg(benId, text));
        return ann->waitFor("SENT ", 20000).split(' ').value(2);
    }

    // Lines of Ann's own log (the test client writes it to <root>/ann.log).
    int annLogCount(const QString& text) const
    {
        QFile f(root.path() + "/ann.log");
        return f.open(QIODevice::ReadOnly) ? int(QString::fromUtf8(f.readAll()).count(text)) : 0;
    }

    QTemporaryDir root;
    std::unique_ptr<RoadProcess> ann;
    std::unique_ptr<AppProcess> ben;
    QString annId;
    QString benId;
};

// Screenshots of the whole X screen, kept in the build folder for a person to look at.
namespace screenshots {

inline QString path(const QString& name)
{
    const QString dir = testutil::buildDir() + "/screenshots";
    QDir().mkpath(dir);
    return dir + "/" + name + ".png";
}

inline bool take(const QString& name)
{
    QProcess p;
    p.start("import", {"-window", "root", path(name)});
    return p.waitForFinished(20000) && p.exitCode() == 0;
}

// The number of pixels that differ between two screenshots (-1 when they cannot be compared).
inline qint64 differingPixels(const QString& a, const QString& b)
{
    return testutil::differingPixels(path(a), path(b));
}

// The colour the lock tests' lockers fill the screen with.
inline const QColor kLockerColour(30, 60, 200);

// Whether the middle of a screenshot shows the locker's colour.
inline bool showsLocker(const QString& name)
{
    const QImage img(path(name));
    if (img.isNull())
        return false;
    const QColor c = img.pixelColor(img.width() / 2, img.height() / 2);
    return std::abs(c.red() - kLockerColour.red()) < 3 && std::abs(c.green() - kLockerColour.green()) < 3
           && std::abs(c.blue() - kLockerColour.blue()) < 3;
}

} // namespace screenshots
