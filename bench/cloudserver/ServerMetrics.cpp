/*
 * Parses Prometheus text from the servers' /metrics endpoints and keeps histogram buckets and sums
 * per series. Two snapshots can then be subtracted, and the difference read as counts, means and
 * bucket quantiles.
 */
#include "ServerMetrics.h"

#include "BenchSupport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <limits>

// Values add up across calls, so adding the scrapes of several instances totals them. A series key
// is the name without _bucket plus its other labels in braces; the optional comma drops the one
// before le. Sum keys are built the same way, so mean() finds them.
void ServerHistograms::add(const QByteArray& text)
{
    // name_bucket{labels,le="B"} COUNT
    static const QRegularExpression bucket(QStringLiteral(R"re(^(\w+)_bucket\{(.*?),?le="([^"]+)"\} (\S+)$)re"));
    // name_sum{labels} VALUE, or name_sum VALUE
    static const QRegularExpression sum(QStringLiteral(R"re(^(\w+)_sum(\{.*\})? (\S+)$)re"));
    for (const QByteArray& raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (const QRegularExpressionMatch s = sum.match(line); s.hasMatch()) {
            m_sums[s.captured(1) + s.captured(2)] += s.captured(3).toDouble();
            continue;
        }
        const QRegularExpressionMatch m = bucket.match(line);
        if (!m.hasMatch())
            continue;
        const QString labels = m.captured(2);
        const QString series = labels.isEmpty() ? m.captured(1) : m.captured(1) + QLatin1Char('{') + labels + QLatin1Char('}');
        const double le = m.captured(3) == QLatin1String("+Inf") ? std::numeric_limits<double>::infinity() : m.captured(3).toDouble();
        m_buckets[series][le] += m.captured(4).toDouble();
    }
}

ServerHistograms ServerHistograms::since(const ServerHistograms& earlier) const
{
    // A series found only in earlier comes out with negative counts, which count() and quantile()
    // treat as empty.
    ServerHistograms out = *this;
    for (auto s = earlier.m_buckets.cbegin(); s != earlier.m_buckets.cend(); ++s) {
        auto& mine = out.m_buckets[s.key()];
        for (auto b = s->cbegin(); b != s->cend(); ++b)
            mine[b.key()] -= b.value();
    }
    for (auto s = earlier.m_sums.cbegin(); s != earlier.m_sums.cend(); ++s)
        out.m_sums[s.key()] -= s.value();
    return out;
}

quint64 ServerHistograms::count(const QString& series) const
{
    const QMap<double, double> b = m_buckets.value(series);
    // Buckets are cumulative, so the entry with the highest bound, +Inf, holds the total.
    return b.isEmpty() || b.last() <= 0 ? 0 : quint64(b.last());
}

double ServerHistograms::mean(const QString& series) const
{
    const quint64 n = count(series);
    return n ? m_sums.value(series) / double(n) : 0;
}

// Returns the bound of the first bucket reaching q times the total. With {0.01: 40, 0.1: 90, +Inf:
// 100} and q = 0.5, the answer is 0.1; with no observations it returns -1.
double ServerHistograms::quantile(const QString& series, double q) const
{
    const QMap<double, double> b = m_buckets.value(series);
    if (b.isEmpty() || b.last() <= 0)
        return -1;
    const double want = q * b.last();
    for (auto it = b.cbegin(); it != b.cend(); ++it)
        if (it.value() >= want)
            return it.key();
    return std::numeric_limits<double>::infinity();
}

// Keeps the host and port of the WebSocket URL and checks the server against the certificates in
// caFile. Returns an empty body when the request fails.
QByteArray fetchMetrics(const QString& wssUrl, const QString& caFile)
{
    QUrl url(wssUrl);
    url.setScheme(QStringLiteral("https"));
    url.setPath(QStringLiteral("/metrics"));
    QNetworkAccessManager net;
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caFile));
    request.setSslConfiguration(tls);
    request.setTransferTimeout(10000);
    QNetworkReply* reply = net.get(request);
    benchsupport::waitFor([&] { return reply->isFinished(); }, 15000);
    const QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    reply->deleteLater();
    return body;
}
