/*
 * Sends each log line either to the installed sink or to stdout, with one mutex serialising writes
 * and sink replacement.
 */
#include "platform/log/Log.h"

#include <QMutex>
#include <QMutexLocker>
#include <cstdio>

namespace {
QMutex& logMutex()
{
    static QMutex m;
    return m;
}
LogSink& logSink()
{
    static LogSink s;
    return s;
}
} // namespace

void logLine(const QString& line)
{
    QMutexLocker lock(&logMutex());
    if (logSink()) {
        logSink()(line);
        return;
    }
    QByteArray bytes = line.toUtf8();
    // Embedded newlines become spaces, so each call writes exactly one output line.
    bytes.replace('\n', ' ');
    bytes.append('\n');
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void setLogSink(LogSink sink)
{
    QMutexLocker lock(&logMutex());
    logSink() = std::move(sink);
}
