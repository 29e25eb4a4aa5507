#pragma once
// What the files of SqliteCloudEngine share: binding and reading columns, telling a busy
// database from a failed statement, and how long the engine waits on a busy one.
#include <QByteArray>
#include <QString>

#include <sqlite3.h>

namespace cloudsql {

// A write keeps trying for this long while other processes hold the database.
inline constexpr int kBusyGiveUpMs = 60000;

// The log is copied into the database once it holds this many pages, when the worker is
// idle; past four times as many, right after the commit that grew it.
inline constexpr int kCheckpointPages = 1000;
inline constexpr int kCheckpointForcedPages = 4 * kCheckpointPages;

inline void bindText(sqlite3_stmt* st, int i, const QString& s)
{
    const QByteArray u = s.toUtf8();
    sqlite3_bind_text(st, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
}

inline QString columnText(sqlite3_stmt* st, int i)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)), sqlite3_column_bytes(st, i));
}

inline QByteArray columnBlob(sqlite3_stmt* st, int i)
{
    return QByteArray(static_cast<const char*>(sqlite3_column_blob(st, i)), sqlite3_column_bytes(st, i));
}

inline bool isBusy(int rc)
{
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

} // namespace cloudsql
