#pragma once
// The exit status of a Google Benchmark program: 1 when one of the benchmarks named on the
// command line ended with an error or none ran, so that a benchmark that can no longer run
// fails where it is run.
#include <benchmark/benchmark.h>

// The console's report, noting every run that ended with an error.
class ErrorNotingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            m_failed = m_failed || r.error_occurred;
        ConsoleReporter::ReportRuns(runs);
    }
    // `ran`: what RunSpecifiedBenchmarks returned.
    int status(size_t ran) const { return ran == 0 || m_failed ? 1 : 0; }

private:
    bool m_failed = false;
};

inline int runReportingErrors()
{
    ErrorNotingReporter reporter;
    return reporter.status(benchmark::RunSpecifiedBenchmarks(&reporter));
}
