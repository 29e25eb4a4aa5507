#include "services/AvatarLoader.h"

#include <QBuffer>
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
    static AvatarLoader* loader = new AvatarLoader;
    return loader;
}

bool AvatarLoader::isLoadable(const QUrl& url)
{
    return url.isValid() && webScheme(url) && !url.host().isEmpty();
}

AvatarResult AvatarLoader::decode(const QByteArray& bytes, int allocationLimitMB)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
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

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(m_limits.maxRedirects);
    request.setTransferTimeout(m_limits.timeoutMs);
    QNetworkReply* reply = m_network->get(request);
    QPointer<QNetworkReply> guard(reply);
    auto failure = std::make_shared<QString>();

    const auto fail = [reply, failure](const QString& why) {
        if (failure->isEmpty())
            *failure = why;
        reply->abort();
    };
    connect(reply, &QNetworkReply::redirected, reply, [reply, fail](const QUrl& target) {
        if (isLoadable(target))
            emit reply->redirectAllowed();
        else
            fail(QStringLiteral("A redirect led to an address that is not loaded."));
    });
    const qint64 maxBytes = m_limits.maxBytes;
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, fail, maxBytes] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxBytes)
            fail(QStringLiteral("The image is too large."));
    });
    connect(reply, &QNetworkReply::downloadProgress, reply, [fail, maxBytes](qint64 received, qint64) {
        if (received > maxBytes)
            fail(QStringLiteral("The image is too large."));
    });
    // The whole load, not only a silence, is bounded in time.
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [fail] { fail(QStringLiteral("The image took too long to load.")); });
    deadline->start(m_limits.timeoutMs);

    if (!reply->isFinished()) {
        auto finished = qCoro(reply, &QNetworkReply::finished);
        co_await std::move(finished);
    }
    if (!guard)
        co_return AvatarResult{QImage(), QStringLiteral("The load was cancelled.")};
    reply->deleteLater();
    if (!failure->isEmpty())
        co_return AvatarResult{QImage(), *failure};
    if (reply->error() != QNetworkReply::NoError) {
        if (reply->error() == QNetworkReply::TooManyRedirectsError)
            co_return AvatarResult{QImage(), QStringLiteral("Too many redirects.")};
        co_return AvatarResult{QImage(), reply->errorString()};
    }
    const QByteArray bytes = reply->readAll();
    if (bytes.size() > m_limits.maxBytes)
        co_return AvatarResult{QImage(), QStringLiteral("The image is too large.")};
    co_return decode(bytes, m_limits.allocationLimitMB);
}
