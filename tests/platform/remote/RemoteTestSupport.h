#pragma once
// What the remote backend tests share: a server process of their own beside the wrapper's,
// stores bound to exact test accounts, a trusted seeder, and a listener's record of what it
// was told (with a check that nothing is added twice).
#include "platform/cloud/CloudWire.h"
#include "platform/remote/CloudConnection.h"
#include "platform/remote/RemoteCloudStore.h"
#include "support/CloudServerTest.h"
#include "support/TestUtil.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <csignal>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <memory>

#define NEED_SERVER()                                                                   \
    if (!cloudservertest::available())                                                  \
    GTEST_SKIP() << "no cloud server here (tests/support/with-cloud-server runs one)"

namespace remotetest {

using cloudservertest::server;

template<class T>
T await(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

// True once nothing accepts connections on the loopback port any more.
inline bool portClosed(int port)
{
    return testutil::waitUntil([port] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, quint16(port));
        return !probe.waitForConnected(200);
    }, 5000);
}

// A brelvo-cloud of the test's own, on the wrapper's database, configuration and key; ended
// (by its pid) with the object.
class ServerProcess {
public:
    ~ServerProcess()
    {
        if (!m_process)
            return;
        ::kill(pid_t(m_process->processId()), SIGCONT);
        m_process->terminate();
        if (!m_process->waitForFinished(3000))
            m_process->kill();
        m_process->waitForFinished(3000);
    }
    static bool possible()
    {
        return !qEnvironmentVariableIsEmpty("BRELVO_CLOUD_CONFIG") && !qEnvironmentVariableIsEmpty("BRELVO_CLOUD_SERVER");
    }
    // On `port` (0: a free one); true once it listens.
    bool start(int port = 0)
    {
        QFile in(qEnvironmentVariable("BRELVO_CLOUD_CONFIG"));
        if (!in.open(QIODevice::ReadOnly))
            return false;
        QJsonObject config = QJsonDocument::fromJson(in.readAll()).object();
        config.insert("port", port);
        const QString path = m_dir.filePath("config.json");
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(config).toJson()) < 0)
            return false;
        out.close();
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(qEnvironmentVariable("BRELVO_CLOUD_SERVER"), {"--config", path});
        static const QRegularExpression listening("brelvo-cloud: listening on ([0-9.]+):([0-9]+)");
        QByteArray said;
        QRegularExpressionMatch m;
        if (!testutil::waitUntil([&] {
                said += m_process->readAll();
                m = listening.match(QString::fromUtf8(said));
                return m.hasMatch();
            }, 10000))
            return false;
        m_url = QUrl(QString("wss://%1:%2/v1").arg(m.captured(1), m.captured(2)));
        return true;
    }
    QUrl url() const { return m_url; }
    bool signal(int sig) { return m_process && ::kill(pid_t(m_process->processId()), sig) == 0; }
    // As a crash would: no chance to finish anything.
    bool crash() { return signal(SIGKILL) && portClosed(m_url.port()); }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    QUrl m_url;
};

// Kills the wrapper's server and starts it again on the same port, database and key.
class ServerRestart {
public:
    static bool possible() { return !qEnvironmentVariableIsEmpty("BRELVO_CLOUD_PID") && ServerProcess::possible(); }
    bool stop()
    {
        const pid_t pid = pid_t(qEnvironmentVariableIntValue("BRELVO_CLOUD_PID"));
        return pid > 0 && ::kill(pid, SIGKILL) == 0 && portClosed(server().url.port());
    }
    bool start() { return m_again.start(server().url.port()); }

private:
    ServerProcess m_again;
};

// A store bound to exactly `uid` through the test-only administration.
struct Account {
    // `prepare` sets the connection up before it first connects.
    explicit Account(const QString& uid, const CloudServerSettings& settings = server(),
                     const std::function<void(CloudConnection&)>& prepare = {})
        : connection(new CloudConnection(settings)), user{uid, uid + "@example.com", uid}
    {
        cloudservertest::bindAs(*connection, user);
        if (prepare)
            prepare(*connection);
        store = std::make_unique<RemoteCloudStore>(connection);
        connection->setParent(store.get());
        connection->start();
    }
    bool ready() { return testutil::waitUntil([&] { return connection->isReady(); }, 15000); }

    CloudConnection* connection;
    CloudUser user;
    std::unique_ptr<RemoteCloudStore> store;
};

// A trusted connection: empties the server and seeds without the rules.
struct Admin {
    Admin() : connection(server())
    {
        cloudservertest::bindAsAdmin(connection);
        connection.start();
        EXPECT_TRUE(testutil::waitUntil([&] { return connection.isReady(); }, 15000));
        EXPECT_TRUE(await(connection.request("admin.reset", {})).ok);
    }
    bool set(const QString& path, const CloudMap& data)
    {
        return await(connection.request("set", QJsonObject{{"path", path}, {"data", cloudwire::encodeMap(data)}})).ok;
    }
    CloudConnection connection;
};

inline CloudMap ping(const QString& from, int n)
{
    return {{"message", QString("Ping %1").arg(n)}, {"sender_id", from},   {"sender_name", from},
            {"timestamp", CloudValue::serverTimestamp()}, {"read", false}, {"is_urgent", false},
            {"is_silent", false},                   {"effect", "none"}};
}

inline CloudCollectionRef pingsOf(const QString& uid)
{
    return CloudCollectionRef("users").document(uid).collection("incoming_pings");
}

// Both users documents and both friends documents, as an accepted request leaves them.
inline void befriend(Admin& admin, const QString& a, const QString& b)
{
    for (const QString& u : {a, b})
        ASSERT_TRUE(admin.set("users/" + u, {{"email", u + "@example.com"}, {"name", u}}));
    ASSERT_TRUE(admin.set("users/" + a + "/friends/" + b, {{"friend_user_id", b}, {"added_at", CloudValue::serverTimestamp()}}));
    ASSERT_TRUE(admin.set("users/" + b + "/friends/" + a, {{"friend_user_id", a}, {"added_at", CloudValue::serverTimestamp()}}));
}

// Every delivery of one listener, with a check that no document is added twice while held.
struct Seen {
    QList<CloudResult<CloudQuerySnapshot>> deliveries;
    QSet<QString> held;
    QStringList doubled;
    CloudQueryCallback callback()
    {
        return [this](const CloudResult<CloudQuerySnapshot>& r) {
            deliveries.append(r);
            if (!r.ok())
                return;
            for (const CloudDocumentChange& c : r.value().documentChanges()) {
                const QString id = c.document.documentId();
                if (c.type == CloudDocumentChange::Type::Added && held.contains(id))
                    doubled << id;
                if (c.type == CloudDocumentChange::Type::Removed)
                    held.remove(id);
                else
                    held.insert(id);
            }
        };
    }
    int errors() const
    {
        int n = 0;
        for (const auto& d : deliveries)
            n += d.ok() ? 0 : 1;
        return n;
    }
};


} // namespace remotetest
