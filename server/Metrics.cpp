/*
 * Keeps named metric families, each with a help text, a type, an optional gauge callback, counters
 * and latency histograms keyed by their label string, and writes them all as text. Families,
 * counters and histograms sit in maps, so the output comes out sorted by name and then by labels.
 * Only counters keep a running value: a gauge is read each time the text is made. Bucket counts
 * are stored per bucket and summed into cumulative lines only when written.
 */
#include "Metrics.h"

namespace {

// Seventeen significant digits let any double be read back as the same value.
QByteArray number(double v)
{
    return QByteArray::number(v, 'g', 17);
}

QString braced(const QString& labels, const QString& more = QString())
{
    QString all = labels;
    if (!more.isEmpty())
        all = all.isEmpty() ? more : all + QLatin1Char(',') + more;
    // Example: "op=\"get\"" with "le=\"0.5\"" gives {op="get",le="0.5"}; with both empty nothing
    // is added, so an unlabelled series is the bare name.
    return all.isEmpty() ? QString() : QLatin1Char('{') + all + QLatin1Char('}');
}

} // namespace

const QList<double>& Metrics::latencyBuckets()
{
    static const QList<double> buckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    return buckets;
}

void Metrics::Histogram::observe(double seconds)
{
    const QList<double>& b = latencyBuckets();
    // Sized on the first observation: one slot per bound plus the +Inf slot.
    if (counts.isEmpty())
        counts.resize(b.size() + 1);
    qsizetype i = 0;
    // Stops at the first bound not below the value, so bounds are inclusive: 0.003 passes 0.0005,
    // 0.001 and 0.0025 and lands at index 3 (0.005); anything over 10 lands at index 14, +Inf.
    while (i < b.size() && seconds > b[i])
        ++i;
    ++counts[i];
    sum += seconds;
    ++count;
}

void Metrics::describe(const QString& name, const QString& type, const QString& help)
{
    // Creates the family when absent; a later call replaces its type and help.
    Family& f = m_families[name];
    f.type = type;
    f.help = help;
}

void Metrics::add(const QString& name, const QString& labels, quint64 by)
{
    m_families[name].counters[labels] += by;
}

void Metrics::observe(const QString& name, const QString& labels, double seconds)
{
    m_families[name].histograms[labels].observe(seconds);
}

void Metrics::gauge(const QString& name, const QString& help, std::function<double()> value)
{
    Family& f = m_families[name];
    f.type = QStringLiteral("gauge");
    f.help = help;
    f.gauge = std::move(value);
}

QByteArray Metrics::text() const
{
    QByteArray out;
    const QList<double>& bounds = latencyBuckets();
    for (auto it = m_families.cbegin(); it != m_families.cend(); ++it) {
        const QByteArray name = it.key().toUtf8();
        const Family& f = it.value();
        if (!f.help.isEmpty())
            out += "# HELP " + name + ' ' + f.help.toUtf8() + '\n';
        if (!f.type.isEmpty())
            out += "# TYPE " + name + ' ' + f.type.toUtf8() + '\n';
        if (f.gauge)
            out += name + ' ' + number(f.gauge()) + '\n';
        for (auto c = f.counters.cbegin(); c != f.counters.cend(); ++c)
            out += name + braced(c.key()).toUtf8() + ' ' + QByteArray::number(c.value()) + '\n';
        for (auto h = f.histograms.cbegin(); h != f.histograms.cend(); ++h) {
            quint64 cumulative = 0;
            // Each line adds the earlier buckets: with counts 2, 0, 3 the lines read 2, 2, 5, and
            // the +Inf line equals the count.
            for (qsizetype i = 0; i <= bounds.size(); ++i) {
                cumulative += h->counts.value(i);
                const QString le = i < bounds.size() ? QString::number(bounds[i], 'g', 17) : QStringLiteral("+Inf");
                out += name + "_bucket" + braced(h.key(), QStringLiteral("le=\"%1\"").arg(le)).toUtf8() + ' ' +
                       QByteArray::number(cumulative) + '\n';
            }
            out += name + "_sum" + braced(h.key()).toUtf8() + ' ' + number(h->sum) + '\n';
            out += name + "_count" + braced(h.key()).toUtf8() + ' ' + QByteArray::number(h->count) + '\n';
        }
    }
    return out;
}
