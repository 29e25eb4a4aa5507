#pragma once
// The one loader of avatar images for every screen. It fetches http and https addresses
// only, follows at most 3 redirects (each to http or https), stops after 5 MB or 10 seconds,
// and decodes with an allocation limit, so an address typed by anyone can cost little.
// Results are handed back on the main thread; a failure is a value, never shown as is.
#include <QImage>
#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

struct AvatarResult {
    QImage image; // null on failure
    QString error;
    bool ok() const { return !image.isNull(); }
};

class AvatarLoader : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxBytes = 5 * 1024 * 1024;
    static constexpr int kTimeoutMs = 10000;
    static constexpr int kMaxRedirects = 3;
    // Megabytes a decoded image may take.
    static constexpr int kDecodeAllocationLimitMB = 64;

    struct Limits {
        qint64 maxBytes = kMaxBytes;
        int timeoutMs = kTimeoutMs;
        int maxRedirects = kMaxRedirects;
        int allocationLimitMB = kDecodeAllocationLimitMB;
    };

    explicit AvatarLoader(QObject* parent = nullptr);
    AvatarLoader(Limits limits, QObject* parent = nullptr);
    ~AvatarLoader() override;

    static AvatarLoader* shared();

    // Whether an address is one the loader will fetch (absolute http or https with a host).
    static bool isLoadable(const QUrl& url);

    QCoro::Task<AvatarResult> load(QUrl url);

    // Decodes image bytes under an allocation limit (megabytes).
    static AvatarResult decode(const QByteArray& bytes, int allocationLimitMB = kDecodeAllocationLimitMB);

private:
    struct Hop {
        QByteArray body;
        QUrl redirect; // set when the answer redirects
        QString error;
    };
    QCoro::Task<Hop> fetch(QUrl url, int timeoutMs);

    Limits m_limits;
    QNetworkAccessManager* m_network;
};
