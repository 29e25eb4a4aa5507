/*
 * Writes private files by first creating a new temporary file beside the target, with mode 0600
 * and O_EXCL, and syncing it. The file is then moved into place: rename for write, which replaces
 * the target, and link for createExclusive, which does not. read caps how much it returns, and
 * remove counts an absent file as removed.
 */
#include "platform/auth/PrivateFile.h"

#include "platform/crypto/Crypto.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace privatefile {

namespace {

QString tempPathFor(const QString& path)
{
    auto bytes = crypto::randomBytes(8);
    // Sixteen hex characters of randomness, or the process id when no random bytes can be had.
    const QByteArray tag = bytes ? bytes->toHex() : QByteArray::number(qint64(::getpid()));
    return path + QStringLiteral(".tmp-") + QString::fromLatin1(tag);
}

bool writeNew(const QString& path, const QByteArray& data)
{
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL makes the open fail on any existing path instead of reusing it, and the file is 0600
    // from the moment it is created.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const char* p = data.constData();
    qsizetype left = data.size();
    bool ok = true;
    // write may write fewer bytes than asked or be interrupted; the loop carries on until every
    // byte is written.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        p += n;
        left -= n;
    }
    // fsync and close run even after a failed write, so the descriptor is always closed; any
    // failure removes the partial file.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        ::unlink(native.constData());
    return ok;
}

// data in a fresh private file beside path (its folder made if need be): the file's
// name, or nothing.
std::optional<QString> writeBeside(const QString& path, const QByteArray& data)
{
    if (!ensureDir(QFileInfo(path).absolutePath()))
        return std::nullopt;
    const QString tmp = tempPathFor(path);
    if (!writeNew(tmp, data))
        return std::nullopt;
    return tmp;
}

} // namespace

bool ensureDir(const QString& dir)
{
    QFileInfo info(dir);
    if (info.isDir())
        return true;
    if (!QDir().mkpath(dir))
        return false;
    // Only the named folder gets 0700; parents made by mkpath keep the default mode, and a folder
    // that already exists is left unchanged.
    return ::chmod(QFile::encodeName(dir).constData(), 0700) == 0;
}

bool write(const QString& path, const QByteArray& data)
{
    const auto tmp = writeBeside(path, data);
    if (!tmp)
        return false;
    if (::rename(QFile::encodeName(*tmp).constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(QFile::encodeName(*tmp).constData());
        return false;
    }
    return true;
}

bool createExclusive(const QString& path, const QByteArray& data)
{
    const auto tmp = writeBeside(path, data);
    if (!tmp)
        return false;
    // link() never replaces: of two processes racing at first run, one wins.
    const bool ok = ::link(QFile::encodeName(*tmp).constData(), QFile::encodeName(path).constData()) == 0;
    ::unlink(QFile::encodeName(*tmp).constData());
    return ok;
}

std::optional<QByteArray> read(const QString& path, qint64 maxSize)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    if (f.size() > maxSize)
        return std::nullopt;
    // Reading at most maxSize + 1 bytes and cutting to maxSize keeps the limit even if the file
    // grows after the size check.
    return f.read(maxSize + 1).left(maxSize);
}

bool remove(const QString& path)
{
    // errno is read only when unlink fails, so a file already missing counts as removed.
    return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
}

} // namespace privatefile
