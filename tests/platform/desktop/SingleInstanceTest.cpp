/*
 * Checks the local-socket hand-off between starts. The first SingleInstance gets Role::primary
 * from handOff() and then serves with listen(). Each later handOff() on the same path connects,
 * sends its URLs or an activation request, and returns Role::secondary. The primary reports what
 * arrives through urlReceived and activateRequested, which fire only while its thread's event loop
 * runs, so the tests spin that loop while a second start blocks on another thread. Other cases
 * cover a profile mismatch, malformed input, a leftover socket file, the default path and a folder
 * others can write to.
 */
#include "platform/desktop/SingleInstance.h"
#include "platform/log/Log.h"
#include "support/TestUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    QString path() const { return dir.filePath("instance"); }

    // Writes raw bytes to the socket and waits until the other side has dealt with them.
    void sendRaw(const QByteArray& bytes)
    {
        // Each call opens a fresh connection and closes it. The 50 ms spin at the end lets this
        // thread's event loop, where the primary lives, act on or reject the bytes before the
        // caller checks. An ASSERT failure here returns only from sendRaw, not from the test.
        QLocalSocket s;
        s.connectToServer(path());
        ASSERT_TRUE(s.waitForConnected(2000));
        s.write(bytes);
        ASSERT_TRUE(s.waitForBytesWritten(2000));
        s.disconnectFromServer();
        testutil::spin(50);
    }

    // Each test gets its own temporary folder, removed afterwards, so socket paths never meet
    // across tests.
    QTemporaryDir dir;
};

} // namespace

TEST_F(SingleInstanceTest, SecondStartHandsOverItsUrls)
{
    SingleInstance first(path());
    ASSERT_EQ(first.handOff({}), SingleInstance::Role::primary);
    ASSERT_TRUE(first.listen());
    QList<QUrl> received;
    int activations = 0;
    QObject::connect(&first, &SingleInstance::urlReceived, [&](const QUrl& u) { received << u; });
    QObject::connect(&first, &SingleInstance::activateRequested, [&] { ++activations; });

    // The hand-over blocks, so the second one runs on its own thread.
    SingleInstance::Role role{};
    // The second URL carries a percent-encoded space and a query, so the equality below shows both
    // arrive unchanged and in order.
    const QList<QUrl> urls{QUrl("brelvo://example"), QUrl("brelvo://zoho?code=a%20b&state=x")};
    // handOff() waits for the primary, which answers only while this thread's loop runs inside
    // waitUntil. Called here, it would hold that loop. role is read only after join(), which
    // orders the thread's write before the read.
    std::thread t([&] { role = SingleInstance(path()).handOff(urls); });
    EXPECT_TRUE(testutil::waitUntil([&] { return received.size() == 2; }));
    t.join();
    EXPECT_EQ(role, SingleInstance::Role::secondary);
    EXPECT_EQ(received, urls);
    // Giving URLs sends no activation request.
    EXPECT_EQ(activations, 0);

    // No URL: the running one is asked to show itself.
    std::thread t2([&] { role = SingleInstance(path()).handOff({}); });
    EXPECT_TRUE(testutil::waitUntil([&] { return activations == 1; }));
    t2.join();
    EXPECT_EQ(role, SingleInstance::Role::secondary);
}

// A start that meets another profile's instance on its socket hands it nothing and says so.
TEST_F(SingleInstanceTest, AnInstanceOfAnotherProfileGetsNothing)
{
    SingleInstance first(path(), "/profiles/work");
    ASSERT_EQ(first.handOff({}), SingleInstance::Role::primary);
    ASSERT_TRUE(first.listen());
    int messages = 0;
    QObject::connect(&first, &SingleInstance::urlReceived, [&] { ++messages; });
    QObject::connect(&first, &SingleInstance::activateRequested, [&] { ++messages; });

    QStringList log;
    setLogSink([&](const QString& line) { log << line; });
    // done is atomic because the worker writes it while the main thread polls it; role is plain
    // and is read only after join().
    std::atomic<bool> done = false;
    SingleInstance::Role role{};
    std::thread t([&] {
        role = SingleInstance(path(), "/profiles/home").handOff({QUrl("brelvo://zoho?code=x")});
        done = true;
    });
    EXPECT_TRUE(testutil::waitUntil([&] { return done.load(); }));
    t.join();
    // Lets the primary handle anything the refused start might have sent, so the zero count below
    // is not read too early.
    testutil::spin(50);
    setLogSink(nullptr);
    // A mismatch gives Role::failed, not secondary, and writes exactly one log line naming both
    // profiles.
    EXPECT_EQ(role, SingleInstance::Role::failed);
    EXPECT_EQ(messages, 0);
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0], "SingleInstance: The instance listening on " + path()
                          + " is not this profile's (/profiles/home) but /profiles/work; not started");

    // The same profile still gets through, and the start says where it went.
    setLogSink([&](const QString& line) { log << line; });
    done = false;
    std::thread t2([&] {
        role = SingleInstance(path(), "/profiles/work").handOff({});
        done = true;
    });
    EXPECT_TRUE(testutil::waitUntil([&] { return done.load(); }));
    t2.join();
    setLogSink(nullptr);
    EXPECT_EQ(role, SingleInstance::Role::secondary);
    // The activation arrives only when the main loop spins, after handOff() has returned, hence
    // the wait.
    EXPECT_TRUE(testutil::waitUntil([&] { return messages == 1; }));
    // last(), because log still holds the earlier refusal line.
    EXPECT_EQ(log.last(), "SingleInstance: Brelvo already runs for this profile (/profiles/work); handed over to it");
}

TEST_F(SingleInstanceTest, GarbageIsIgnoredAndTheInstanceKeepsServing)
{
    SingleInstance first(path());
    ASSERT_EQ(first.handOff({}), SingleInstance::Role::primary);
    ASSERT_TRUE(first.listen());
    QList<QUrl> received;
    int activations = 0;
    QObject::connect(&first, &SingleInstance::urlReceived, [&](const QUrl& u) { received << u; });
    QObject::connect(&first, &SingleInstance::activateRequested, [&] { ++activations; });

    // Going by these cases, a valid message is a version-1 greeting line followed by open lines
    // with one URL each. Every entry breaks that form, and the unknown command also shows that a
    // later valid line on the same connection is dropped.
    const QByteArray garbage[] = {
        "hello\n",                                    // no greeting
        "open brelvo://example\n",                    // command before the greeting
        "BRELVO 1\nfrobnicate\nopen brelvo://late\n", // unknown command stops the connection
        "BRELVO 1\nopen no-scheme\n",                 // not a URL with a scheme
        "BRELVO 1\nopen http://[::1\n",               // malformed URL
        "BRELVO 2\nopen brelvo://example\n",          // other version
        QByteArray("BRELVO 1\nopen brelvo://") + QByteArray(40000, 'a') + "\n", // too long
        QByteArray(200000, '\xff'),                   // binary, no line at all
        QByteArray("\0\0\0\0", 4),
    };
    // sendRaw spins 50 ms per entry, so each connection is dealt with before the next one opens.
    for (const QByteArray& g : garbage)
        sendRaw(g);
    EXPECT_TRUE(received.isEmpty());
    EXPECT_EQ(activations, 0);

    // A client that connects and says nothing does not block the next one.
    QLocalSocket idle;
    // idle stays open and silent until the test ends; the hand-off below must still be served
    // beside it.
    idle.connectToServer(path());
    ASSERT_TRUE(idle.waitForConnected(2000));
    // encode() gives the bytes a real hand-off sends, so this shows a valid message is still
    // accepted after all the garbage.
    sendRaw(SingleInstance::encode({QUrl("brelvo://after-garbage")}));
    EXPECT_TRUE(testutil::waitUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received.value(0), QUrl("brelvo://after-garbage"));
}

TEST_F(SingleInstanceTest, StaleSocketOfADeadInstanceIsReplaced)
{
    // A socket file nobody listens on, as a crashed instance leaves it.
    const QByteArray native = QFile::encodeName(path());
    // Zero-initialised so sun_path ends with a NUL after the copied path, which brings none of its
    // own. The path must be shorter than sun_path.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // bind() alone creates the socket file. Closing without listen() or unlink leaves a file that
    // refuses connections.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(path()));

    SingleInstance next(path());
    // Nobody accepts on the old file, so the start keeps its URL and becomes primary. listen()
    // then has to take over the existing path.
    ASSERT_EQ(next.handOff({QUrl("brelvo://x")}), SingleInstance::Role::primary);
    ASSERT_TRUE(next.listen());
    QList<QUrl> received;
    QObject::connect(&next, &SingleInstance::urlReceived, [&](const QUrl& u) { received << u; });
    SingleInstance::Role role{};
    std::thread t([&] { role = SingleInstance(path()).handOff({QUrl("brelvo://y")}); });
    EXPECT_TRUE(testutil::waitUntil([&] { return received.size() == 1; }));
    t.join();
    EXPECT_EQ(role, SingleInstance::Role::secondary);
}

TEST(SingleInstancePath, DependsOnTheProfileAndTheUser)
{
    // Within one ScopedConfigHome scope the path is stable, two scopes give two paths, and the
    // file name starts with the user id.
    QString a, b;
    {
        testutil::ScopedConfigHome home;
        a = SingleInstance::defaultSocketPath();
        EXPECT_EQ(a, SingleInstance::defaultSocketPath());
    }
    {
        testutil::ScopedConfigHome home;
        b = SingleInstance::defaultSocketPath();
    }
    EXPECT_NE(a, b);
    EXPECT_TRUE(QFileInfo(a).fileName().startsWith(QStringLiteral("brelvo-%1-").arg(::getuid())));
}

TEST_F(SingleInstanceTest, RefusesAFolderOthersCanWriteTo)
{
    const QString open = dir.filePath("open");
    ASSERT_TRUE(QDir().mkdir(open));
    // chmod sets the mode exactly, whatever the umask left after mkdir.
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    SingleInstance instance(open + "/instance");
    ASSERT_EQ(instance.handOff({}), SingleInstance::Role::primary);
    // handOff() still says primary because nothing listens. listen() is the step that refuses the
    // folder, and it leaves no socket file behind.
    EXPECT_FALSE(instance.listen());
    EXPECT_FALSE(QFileInfo::exists(open + "/instance"));
}
