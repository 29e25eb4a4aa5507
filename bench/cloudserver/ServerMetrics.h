#pragma once
// The servers' own view of latency: their "/metrics" histograms, fetched over HTTPS and summed
// over instances, so the load test can tell time spent in the servers from time on the way.
#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

class ServerHistograms {
public:
    // Adds the histograms of one "/metrics" text.
    void add(const QByteArray& text);
    // This minus an earlier scrape of the same instances.
    ServerHistograms since(const ServerHistograms& earlier) const;
    // The upper bound (seconds) of the bucket holding quantile q of `series` (a histogram's name
    // with its labels, e.g. `brelvo_request_duration_seconds{op="set"}`); -1 when empty, inf
    // beyond the last bucket.
    double quantile(const QString& series, double q) const;
    quint64 count(const QString& series) const;
    // The mean (seconds) of `series`; 0 when empty.
    double mean(const QString& series) const;

private:
    QHash<QString, QMap<double, double>> m_buckets; // series -> le -> cumulative count
    QHash<QString, double> m_sums;                  // series -> sum of observations
};

// GET https://HOST:PORT/metrics of the instance behind a wss:// URL; empty on failure.
QByteArray fetchMetrics(const QString& wssUrl, const QString& caFile);
