#pragma once
// Files only the user can read: created with mode 0600 from the start (never widened and
// narrowed later), written through a temporary file and a rename.
#include <QByteArray>
#include <QString>
#include <optional>

namespace privatefile {

// Creates the folder (and its parents); a folder it creates gets mode 0700.
bool ensureDir(const QString& dir);
// Replaces the file's content atomically; the file has mode 0600.
bool write(const QString& path, const QByteArray& data);
// Creates the file only when it does not exist yet; false when it exists or on failure.
bool createExclusive(const QString& path, const QByteArray& data);
std::optional<QByteArray> read(const QString& path, qint64 maxSize = 1 << 20);
bool remove(const QString& path); // true when the file is gone afterwards

} // namespace privatefile
