#pragma once
// The benchmarks' shared main: the ones named on the command line run under a Qt
// application, with log lines dropped.
#include "platform/log/Log.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

inline void runQuietBenchmarks(int& argc, char** argv)
{
    QCoreApplication app(argc, argv);
    setLogSink([](const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
