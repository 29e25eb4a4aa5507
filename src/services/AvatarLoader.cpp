/*
 * Fetches an avatar image from an http or https address under limits on bytes, total time,
 * redirects and decode allocation, and hands back either an image or an error string. load()
 * drives a loop that calls fetch() once per hop, checks each redirect target before following it,
 * and finally passes the body to decode(). fetch() sends one GET, aborts it early on size or time
 * limits, and reduces the reply to a body, a redirect target or an error. One deadline spans every
 * hop, and a destroyed loader ends the load with a cancellation result.
 */
#include "services/AvatarLoader.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include <memory>

namespace {

bool webScheme(const QUrl& url)
{
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

} // namespace

AvatarLoader::AvatarLoader(QObject* parent)
    : AvatarLoader(Limits{}, parent)
{
}

AvatarLoader::AvatarLoader(Limits limits, QObject* parent)
    : QObject(parent)
    , m_limits(limits)
    , m_network(new QNetworkAccessManager(this))
{
}

AvatarLoader::~AvatarLoader() = default;

AvatarLoader* AvatarLoader::shared()
{
    // Created on the first call with default Limits and no parent, and never deleted.
    static AvatarLoader* loader = new AvatarLoader;
    return loader;
}

bool AvatarLoader::isLoadable(const QUrl& url)
{
    // A relative address, a non-web scheme or an empty host fails here, so load() never sends such
    // a request.
    return url.isValid() && webScheme(url) && !url.host().isEmpty();
}

AvatarResult AvatarLoader::decode(const QByteArray& bytes, int allocationLimitMB)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // An image whose decoded size would pass this many megabytes makes read() return a null image,
    // which becomes an error below.
    reader.setAllocationLimit(allocationLimitMB);
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull())
        return AvatarResult{QImage(), QStringLiteral("The image cannot be decoded: ") + reader.errorString()};
    return AvatarResult{image, QString()};
}

QCoro::Task<AvatarResult> AvatarLoader::load(QUrl url)
{
    if (!isLoadable(url))
        co_return AvatarResult{QImage(), QStringLiteral("Only http and https addresses are loaded.")};
    // The loader may be destroyed while a hop is awaited, so self is checked after every await
    // before this is used again.
    QPointer<AvatarLoader> self(this);
    const Limits limits = m_limits;
    // One deadline for the whole load, redirects included.
    QDeadlineTimer deadline(limits.timeoutMs);
    for (int hop = 0;; ++hop) {
        // Each hop gets what is left of the deadline, at least 1 ms. If the first hop of a 10000
        // ms limit takes 7000 ms, the next gets about 3000 ms.
        auto fetching = fetch(url, int(qMax<qint64>(1, deadline.remainingTime())));
        Hop result = co_await std::move(fetching);
        if (!self)
            co_return AvatarResult{QImage(), QStringLiteral("The load was cancelled.")};
        if (!result.error.isEmpty())
            co_return AvatarResult{QImage(), result.error};
        if (!result.redirect.isEmpty()) {
            // hop counts from 0. With maxRedirects 3, redirects at hops 0, 1 and 2 are followed,
            // and a fourth at hop 3 is refused, so at most four requests go out.
            if (hop >= limits.maxRedirects)
                co_return AvatarResult{QImage(), QStringLiteral("Too many redirects.")};
            if (!isLoadable(result.redirect))
                co_return AvatarResult{QImage(), QStringLiteral("A redirect led to an address that is not loaded.")};
            url = result.redirect;
            continue;
        }
        co_return decode(result.body, limits.allocationLimitMB);
    }
}

QCoro::Task<AvatarLoader::Hop> AvatarLoader::fetch(QUrl url, int timeoutMs)
{
    QNetworkRequest request(url);
    // Redirects are followed by load(), one checked hop at a time.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = m_network->get(request);
    QPointer<QNetworkReply> guard(reply);
    // Shared between the lambdas and this frame. The first reason wins, so a later abort cannot
    // overwrite it.
    auto failure = std::make_shared<QString>();
    const auto fail = [reply, failure](const QString& why) {
        if (failure->isEmpty())
            *failure = why;
        reply->abort();
    };
    const qint64 maxBytes = m_limits.maxBytes;
    // Rejects an announced Content-Length over the limit before any body arrives.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, fail, maxBytes] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxBytes)
            fail(QStringLiteral("The image is too large."));
    });
    // Also catches bodies that send no Content-Length or a wrong one.
    connect(reply, &QNetworkReply::downloadProgress, reply, [fail, maxBytes](qint64 received, qint64) {
        if (received > maxBytes)
            fail(QStringLiteral("The image is too large."));
    });
    // The timer and the connections use reply as their parent or context, so they all end with the
    // reply.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, reply, [fail] { fail(QStringLiteral("The image took too long to load.")); });
    timer->start(timeoutMs);

    // A reply that is already finished has emitted finished, and awaiting it would never resume.
    // The -1 disables qCoro's own timeout because the QTimer above bounds the wait.
    if (!reply->isFinished()) {
        auto finished = qCoro(reply, &QNetworkReply::finished, std::chrono::milliseconds{-1});
        co_await std::move(finished);
    }
    Hop hop;
    // The reply was destroyed during the wait, so it must not be touched.
    if (!guard) {
        hop.error = QStringLiteral("The load was cancelled.");
        co_return hop;
    }
    reply->deleteLater();
    // Checked before reply->error(), because abort() leaves a cancellation error that would hide
    // the stored reason.
    if (!failure->isEmpty()) {
        hop.error = *failure;
        co_return hop;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (status >= 300 && status < 400 && target.isValid()) {
        hop.redirect = reply->url().resolved(target.toUrl());
        co_return hop;
    }
    if (reply->error() != QNetworkReply::NoError) {
        hop.error = reply->errorString();
        co_return hop;
    }
    // Any status other than 200, including other 2xx codes, is refused.
    if (status != 200) {
        hop.error = QStringLiteral("The server answered with status ") + QString::number(status) + QLatin1Char('.');
        co_return hop;
    }
    hop.body = reply->readAll();
    // A final check on the whole body, in case no progress signal aborted it.
    if (hop.body.size() > maxBytes)
        hop.error = QStringLiteral("The image is too large.");
    co_return hop;
}
