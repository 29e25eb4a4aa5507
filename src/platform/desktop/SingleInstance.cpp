/*
 * Keeps one running instance per user and profile over a Unix-domain socket. handOff takes a lock
 * file beside the socket path, then sendTo connects with plain POSIX calls, sends the hello line,
 * reads back the listener's profile line and only then sends the lines that encode built. When
 * nobody answers, the lock stays held until listen() has made the QLocalServer. On that side
 * onNewConnection gives each connection a deadline, and readFrom checks it line by line, emitting
 * urlReceived or activateRequested and dropping the connection at the first bad line.
 */
#include "platform/desktop/SingleInstance.h"

#include "platform/log/Log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// A longer line makes readFrom's bounded readLine come back without its line feed, which drops the
// connection; the client's readLine stops collecting here and returns empty.
constexpr qsizetype kMaxLine = 16 * 1024;   // longer lines are garbage
// Checked after every complete line has been taken, so only a partial line counts: a peer that
// sends more than this without a line feed is dropped, not buffered.
constexpr qsizetype kMaxPending = 64 * 1024; // unread bytes kept per connection
// The listening side aborts each connection after this long, whatever it did; the client gives
// half of it to the profile answer.
constexpr int kClientDeadlineMs = 5000;      // a connection is dropped after this
const QByteArray kHello = "BRELVO 1";

QString configFolderOfEnvironment()
{
    // A relative XDG_CONFIG_HOME is ignored just like a missing one.
    QString dir = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (dir.isEmpty() || !QDir::isAbsolutePath(dir))
        dir = QDir::homePath() + QStringLiteral("/.config");
    // canonicalFilePath resolves links and is empty when the folder does not exist, so two
    // spellings of one folder give the same socket; otherwise the cleaned path is used, e.g.
    // "/home/u/.config/" becomes "/home/u/.config".
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(dir) : canonical;
}

// True when path is a socket of this user (not someone else's, not a link).
bool ownSocket(const QByteArray& native)
{
    struct stat st {};
    // lstat does not follow links, so a link pointing at a socket fails S_ISSOCK.
    return ::lstat(native.constData(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

// A folder only this user can enter: created 0700 when missing, refused when it belongs to
// someone else or others may write to it.
bool privateFolder(const QString& dir)
{
    // The result of mkdir is not checked: an existing folder is fine, and every failure shows up
    // in the lstat test below. The umask can only narrow 0700.
    const QByteArray native = QFile::encodeName(dir);
    ::mkdir(native.constData(), 0700);
    struct stat st {};
    return ::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

// Writes everything to a socket, past interruptions; false when the other side is gone.
bool sendAll(int fd, const QByteArray& data)
{
    qsizetype sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// One line from the socket within timeoutMs, without its line feed; empty when none came.
QByteArray readLine(int fd, int timeoutMs)
{
    QByteArray line;
    pollfd p{fd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Reads one byte at a time so nothing after the line feed is consumed; the 50 ms poll slices
    // let the deadline be checked again even when nothing arrives.
    while (std::chrono::steady_clock::now() < deadline && line.size() < kMaxLine) {
        const int ready = ::poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    // Timeout, end of stream, a read error and kMaxLine bytes without a line feed all end here,
    // and an empty line looks the same to the caller.
    return {};
}

enum class Delivery { delivered, nobody, otherProfile };

// Hands data to the instance listening at path (of this user) once it answered the hello line
// with `profile`; the profile it named goes to `theirs`.
Delivery sendTo(const QString& path, const QByteArray& hello, const QByteArray& data, const QString& profile,
                QString* theirs)
{
    const QByteArray native = QFile::encodeName(path);
    if (!ownSocket(native))
        return Delivery::nobody;
    sockaddr_un addr{};
    // sun_path must keep room for the terminating NUL that the zeroed addr supplies.
    if (size_t(native.size()) >= sizeof(addr.sun_path))
        return Delivery::nobody;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Delivery::nobody;
    Delivery outcome = Delivery::nobody;
    // A socket file with no listener behind it fails connect and counts as nobody, so the caller
    // goes on to listen.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && sendAll(fd, hello)) {
        const QByteArray answer = readLine(fd, kClientDeadlineMs / 2);
        if (answer.startsWith("profile "))
            *theirs = QString::fromUtf8(QByteArray::fromPercentEncoding(answer.mid(8)));
        // An answer without the "profile " prefix leaves *theirs as the caller passed it; the data
        // lines are sent only when the named profile equals ours.
        if (*theirs != profile)
            outcome = Delivery::otherProfile;
        else if (sendAll(fd, data))
            outcome = Delivery::delivered;
    }
    if (outcome == Delivery::delivered) {
        // Wait (briefly) until the other side has read everything and closed.
        ::shutdown(fd, SHUT_WR);
        pollfd p{fd, POLLIN, 0};
        char buf[64];
        for (int i = 0; i < 20 && ::poll(&p, 1, 100) >= 0; ++i) {
            if (p.revents && ::read(fd, buf, sizeof buf) <= 0)
                break;
        }
    }
    ::close(fd);
    return outcome;
}
} // namespace

QString SingleInstance::defaultSocketPath()
{
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is used only when it is a private folder; the fallback's check result is
    // ignored here because listen() checks the folder again.
    if (base.isEmpty() || !privateFolder(base)) {
        // The shared temp folder: our own private folder inside it.
        base = QDir(QDir::tempPath()).filePath(QStringLiteral("brelvo-%1").arg(::getuid()));
        privateFolder(base);
    }
    // The first 16 hex digits of the SHA-256 keep the name a fixed length however long the profile
    // path is; for uid 1000 it reads "brelvo-1000-" plus 16 hex digits.
    const QByteArray hash =
        QCryptographicHash::hash(profileFolder().toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return QDir(base).filePath(QStringLiteral("brelvo-%1-%2").arg(::getuid()).arg(QString::fromLatin1(hash)));
}

QString SingleInstance::profileFolder()
{
    return configFolderOfEnvironment();
}

SingleInstance::SingleInstance(QString socketPath, QString profile, QObject* parent)
    : QObject(parent), m_path(std::move(socketPath)), m_profile(std::move(profile))
{
}

SingleInstance::~SingleInstance()
{
    // The lock, if still held, is released by its unique_ptr.
    if (m_server)
        m_server->close();
}

// With no URLs the result is "BRELVO 1\nactivate\n"; with two it is the hello line and then one
// "open" line each. toEncoded gives the form that readFrom parses with fromEncoded in strict mode.
QByteArray SingleInstance::encode(const QList<QUrl>& urls)
{
    QByteArray out = kHello + '\n';
    if (urls.isEmpty())
        out += "activate\n";
    for (const QUrl& u : urls)
        out += "open " + u.toEncoded() + '\n';
    return out;
}

SingleInstance::Role SingleInstance::handOff(const QList<QUrl>& urls)
{
    // The lock makes "is anyone there? else listen" one step across simultaneous starts.
    m_lock = std::make_unique<QLockFile>(m_path + QStringLiteral(".lock"));
    // No age limit: the lock of a live start is never taken over for being old.
    m_lock->setStaleLockTime(0);
    // Waits up to 10 s for a start that is holding the lock.
    if (!m_lock->tryLock(10000)) {
        logLine(QStringLiteral("SingleInstance: Could not take the start-up lock"));
        m_lock.reset();
        return Role::failed;
    }
    QString theirs;
    const QByteArray wire = encode(urls);
    // Splits after the first line feed: the hello goes first, and the rest only after the profile
    // answer matched.
    const qsizetype afterHello = wire.indexOf('\n') + 1;
    const Delivery delivery = sendTo(m_path, wire.left(afterHello), wire.mid(afterHello), m_profile, &theirs);
    // Anyone who answered ends the start-up, so the lock is freed; with nobody it stays held for
    // listen().
    if (delivery != Delivery::nobody) {
        m_lock->unlock();
        m_lock.reset();
    }
    if (delivery == Delivery::delivered) {
        logLine(QStringLiteral("SingleInstance: Brelvo already runs for this profile (%1); handed over to it")
                    .arg(m_profile));
        return Role::secondary;
    }
    if (delivery == Delivery::otherProfile) {
        logLine(QStringLiteral("SingleInstance: The instance listening on %1 is not this profile's (%2) but %3; "
                               "not started")
                    .arg(m_path, m_profile, theirs.isEmpty() ? QStringLiteral("did not say which it runs") : theirs));
        return Role::failed;
    }
    // The lock is still held here; listen() releases it.
    return Role::primary;
}

bool SingleInstance::listen()
{
    // Checked here again because the temp-folder fallback does not act on its own check, and a
    // socket path given by the caller was never checked.
    const QString dir = QFileInfo(m_path).absolutePath();
    if (!privateFolder(dir)) {
        logLine(QStringLiteral("SingleInstance: Not listening, folder is not private: ") + dir);
        // Released on failure too, so later starts are not kept waiting on the lock.
        if (m_lock) {
            m_lock->unlock();
            m_lock.reset();
        }
        return false;
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // While the lock from handOff is held, no other start can be between its own check and its
    // listen.
    QLocalServer::removeServer(m_path); // a socket left by an instance that died
    const bool ok = m_server->listen(m_path);
    if (!ok)
        logLine(QStringLiteral("SingleInstance: Could not listen: ") + m_server->errorString());
    else
        connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    // From here on later starts find the server, so the lock is no longer needed.
    if (m_lock) {
        m_lock->unlock();
        m_lock.reset();
    }
    return ok;
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket* s = m_server->nextPendingConnection()) {
        // Per-socket state: false until the hello line has been seen.
        s->setProperty("hello", false);
        connect(s, &QLocalSocket::readyRead, this, [this, s] { readFrom(s); });
        connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        // The timer belongs to the socket, so it goes away with a socket that was already deleted.
        QTimer::singleShot(kClientDeadlineMs, s, [s] { s->abort(); s->deleteLater(); });
        // Data may have arrived before the readyRead connection was made.
        readFrom(s);
    }
}

void SingleInstance::readFrom(QLocalSocket* s)
{
    auto drop = [s] {
        s->abort();
        s->deleteLater();
    };
    while (s->canReadLine()) {
        // canReadLine promised a line feed, so a result without one means the line went past the
        // size limit.
        QByteArray line = s->readLine(kMaxLine + 2);
        if (!line.endsWith('\n'))
            return drop();
        line.chop(1);
        if (!s->property("hello").toBool()) {
            if (line != kHello)
                return drop();
            s->setProperty("hello", true);
            // Percent-encoding keeps a profile path with spaces or line feeds on one line; sendTo
            // decodes it.
            s->write("profile " + m_profile.toUtf8().toPercentEncoding() + '\n');
            continue;
        }
        if (line == "activate") {
            emit activateRequested();
        } else if (line.startsWith("open ")) {
            const QUrl url = QUrl::fromEncoded(line.mid(5), QUrl::StrictMode);
            // Strict parsing plus a required scheme rejects bare words and broken encodings.
            if (!url.isValid() || url.scheme().isEmpty())
                return drop();
            emit urlReceived(url);
        } else {
            return drop();
        }
    }
    // Dropping here also throws away any lines already emitted from this connection's buffer.
    if (s->bytesAvailable() > kMaxPending)
        drop();
}
