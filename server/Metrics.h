#pragma once
// The server's counters and histograms, written in the Prometheus text exposition format.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>

class Metrics {
public:
    // Latency buckets in seconds, from half a millisecond to ten seconds.
    static const QList<double>& latencyBuckets();

    struct Histogram {
        QList<quint64> counts; // per bucket, not cumulative; one more for +Inf
        double sum = 0;
        quint64 count = 0;
        void observe(double seconds);
    };

    // `labels` are written as given ("op=\"get\",result=\"ok\""); their values come from fixed sets.
    void add(const QString& name, const QString& labels = QString(), quint64 by = 1);
    void observe(const QString& name, const QString& labels, double seconds);
    // A value read when the text is made.
    void gauge(const QString& name, const QString& help, std::function<double()> value);
    void describe(const QString& name, const QString& type, const QString& help);

    QByteArray text() const;

private:
    struct Family {
        QString type;
        QString help;
        QMap<QString, quint64> counters;      // labels -> value
        QMap<QString, Histogram> histograms;  // labels -> histogram
        std::function<double()> gauge;
    };
    QMap<QString, Family> m_families;
};
