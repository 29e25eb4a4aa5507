#pragma once
// The one logging helper: one plain line on standard output per event, flushed at once.
#include <QString>
#include <functional>

void logLine(const QString& line);

// Tests capture what would have been written. Pass an empty function to restore stdout.
using LogSink = std::function<void(const QString&)>;
void setLogSink(LogSink sink);
