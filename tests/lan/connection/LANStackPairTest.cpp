// Two instances of two profiles, friends in one embedded cloud, inside a private Avahi:
// they find each other, connect by themselves, ping both ways, and one sees the other go.
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudStore.h"
#include "support/TestUtil.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

using testutil::waitUntil;

namespace {

class Instance {
public:
    Instance(const QString& id, const QString& configHome, const QString& db)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", configHome);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            buffer += process.readAllStandardOutput();
            qsizetype nl;
            while ((nl = buffer.indexOf('\n')) >= 0) {
                lines << QString::fromUtf8(buffer.left(nl));
                buffer.remove(0, nl + 1);
            }
        });
        process.start(LAN_STACK_INSTANCE, {id, id + " name", db});
    }
    ~Instance()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    void command(const QString& c) { process.write((c + "\n").toUtf8()); }
    bool waitLine(const QString& l, int ms = 20000)
    {
        return waitUntil([&] { return lines.contains(l); }, ms);
    }

    QProcess process;
    QByteArray buffer;
    QStringList lines;
};

TEST(LANStackPair, FriendsConnectPingBothWaysAndSeeEachOtherGo)
{
    QTemporaryDir dir;
    const QString db = dir.filePath("data/cloud.sqlite");
    {
        CloudSeeder seeder(db);
        for (const QString& u : {QStringLiteral("alice"), QStringLiteral("bob")})
            ASSERT_TRUE(seeder.setData(CloudStore::document("users/" + u), {{"name", u}}).ok());
        ASSERT_TRUE(seeder.setData(CloudStore::document("users/alice/friends/bob"),
                                   {{"friend_user_id", "bob"}, {"added_at", CloudValue::serverTimestamp()}}).ok());
        ASSERT_TRUE(seeder.setData(CloudStore::document("users/bob/friends/alice"),
                                   {{"friend_user_id", "alice"}, {"added_at", CloudValue::serverTimestamp()}}).ok());
    }
    QDir().mkpath(dir.filePath("alice-config"));
    QDir().mkpath(dir.filePath("bob-config"));
    Instance alice("alice", dir.filePath("alice-config"), db);
    Instance bob("bob", dir.filePath("bob-config"), db);

    ASSERT_TRUE(alice.waitLine("CONNECTED bob")) << alice.lines.join('\n').toStdString();
    ASSERT_TRUE(bob.waitLine("CONNECTED alice")) << bob.lines.join('\n').toStdString();

    alice.command("ping bob Turn around!");
    ASSERT_TRUE(alice.waitLine("SENT bob ok", 5000)) << alice.lines.join('\n').toStdString();
    ASSERT_TRUE(bob.waitLine("PING alice Turn around!", 5000)) << bob.lines.join('\n').toStdString();
    bob.command("ping alice Let's grab coffee");
    ASSERT_TRUE(bob.waitLine("SENT alice ok", 5000)) << bob.lines.join('\n').toStdString();
    ASSERT_TRUE(alice.waitLine("PING bob Let's grab coffee", 5000)) << alice.lines.join('\n').toStdString();

    bob.command("quit");
    ASSERT_TRUE(bob.process.waitForFinished(10000));
    EXPECT_EQ(bob.process.exitCode(), 0);
    ASSERT_TRUE(alice.waitLine("DISCONNECTED bob", 5000)) << alice.lines.join('\n').toStdString();
    alice.command("ping bob anyone?");
    ASSERT_TRUE(alice.waitLine("SENT bob Not connected to peer", 5000)) << alice.lines.join('\n').toStdString();
    alice.command("quit");
    EXPECT_TRUE(alice.process.waitForFinished(10000));
}

} // namespace
