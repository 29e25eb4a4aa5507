#pragma once
// The benchmarks' shared main: the ones named on the command line run under a Qt
// application, with log lines dropped.
#include "../BenchStatus.h"
#include "platform/log/Log.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

// The exit status: 1 when a benchmark ended with an error or none ran.
inline int runQuietBenchmarks(int& argc, char** argv)
{
    QCoreApplication app(argc, argv);
    setLogSink([](const QString&) {});
    benchmark::Initialize(&argc, argv);
    const int status = runReportingErrors();
    benchmark::Shutdown();
    return status;
}
