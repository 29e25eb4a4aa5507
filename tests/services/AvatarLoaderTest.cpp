/*
 * Checks AvatarLoader against a local HTTP server: a plain PNG download, rejection of non-web
 * addresses, the byte cap with and without Content-Length, the time-out, the redirect limit,
 * decoding under an allocation limit, and failure on error pages and non-images. Each load blocks
 * in the helper below until the loader's result is ready. The limit tests shrink the caps through
 * Limits and separately pin the default constants.
 */
#include "services/AvatarLoader.h"
#include "support/LocalHttpServer.h"
#include "support/TestImages.h"

#include <QImage>

#include <gtest/gtest.h>

namespace {

AvatarResult load(AvatarLoader& loader, const QUrl& url)
{
    // QCoro::waitFor runs the coroutine to completion and returns its result, so each test reads
    // results synchronously.
    return QCoro::waitFor(loader.load(url));
}

} // namespace

TEST(AvatarLoader, LoadsAnImageOverHttp)
{
    LocalHttpServer server;
    server.route("/a.png", [](const auto&) { return LocalHttpServer::response(200, pngBytes({4, 3}, Qt::red), "image/png"); });
    AvatarLoader loader;
    const AvatarResult result = load(loader, server.url("/a.png"));
    ASSERT_TRUE(result.ok()) << result.error.toStdString();
    EXPECT_EQ(result.image.size(), QSize(4, 3));
    EXPECT_EQ(result.image.pixelColor(1, 1).rgb(), QColor(Qt::red).rgb());
}

TEST(AvatarLoader, RefusesAddressesThatAreNotHttpOrHttps)
{
    AvatarLoader loader;
    // Every address is checked both by the static isLoadable and by an actual load, which must
    // also fail.
    for (const char* address : {"file:///etc/passwd", "ftp://127.0.0.1/a.png", "data:image/png;base64,AAAA",
                                "relative/path.png", "http://"}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(AvatarLoader::isLoadable(QUrl(address)));
        const AvatarResult result = load(loader, QUrl(address));
        EXPECT_FALSE(result.ok());
    }
}

TEST(AvatarLoader, StopsAtTheSizeCapWithAndWithoutALength)
{
    LocalHttpServer server;
    AvatarLoader::Limits limits;
    limits.maxBytes = 1000;
    // The 2000 padding bytes alone exceed the 1000-byte cap, whatever the size of the PNG.
    const QByteArray big = pngBytes({200, 200}, Qt::blue) + QByteArray(2000, 'x');
    server.route("/declared", [big](const auto&) { return LocalHttpServer::response(200, big, "image/png"); });
    // No length announced: the body simply runs on until the connection closes.
    server.route("/undeclared", [big](const auto&) {
        // The hand-built response carries no Content-Length, so the loader can only hit the cap
        // while counting the bytes it receives.
        return QByteArray("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n") + big;
    });
    server.route("/small", [](const auto&) { return LocalHttpServer::response(200, pngBytes({2, 2}, Qt::green), "image/png"); });
    AvatarLoader loader(limits);
    for (const char* path : {"/declared", "/undeclared"}) {
        SCOPED_TRACE(path);
        const AvatarResult result = load(loader, server.url(path));
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.error, "The image is too large.");
    }
    EXPECT_TRUE(load(loader, server.url("/small")).ok());
    EXPECT_EQ(AvatarLoader::kMaxBytes, 5 * 1024 * 1024);
}

TEST(AvatarLoader, GivesUpOnAServerThatNeverAnswers)
{
    LocalHttpServer server;
    // The route answers with an empty response; with timeoutMs at 300 the loader must report the
    // time-out message.
    server.route("/hold", [](const auto&) { return QByteArray(); });
    AvatarLoader::Limits limits;
    limits.timeoutMs = 300;
    AvatarLoader loader(limits);
    const AvatarResult result = load(loader, server.url("/hold"));
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error, "The image took too long to load.");
    EXPECT_EQ(AvatarLoader::kTimeoutMs, 10000);
}

TEST(AvatarLoader, FollowsAtMostThreeRedirectsAndOnlyToWebAddresses)
{
    LocalHttpServer server;
    server.route("/img", [](const auto&) { return LocalHttpServer::response(200, pngBytes({2, 2}, Qt::red), "image/png"); });
    // Builds a chain in which /r1 points to /img and each /rN to /r(N-1), so /r3 takes three
    // redirects and /r4 takes four.
    for (int i = 1; i <= 4; ++i) {
        const QUrl next = i == 1 ? server.url("/img") : server.url(QStringLiteral("/r%1").arg(i - 1));
        server.route("/r" + QByteArray::number(i), [next](const auto&) { return LocalHttpServer::redirect(next); });
    }
    server.route("/tofile", [](const auto&) { return LocalHttpServer::redirect(QUrl("file:///etc/hostname")); });
    AvatarLoader loader;
    const AvatarResult three = load(loader, server.url("/r3"));
    EXPECT_TRUE(three.ok()) << "three redirects are followed: " << three.error.toStdString();
    const AvatarResult four = load(loader, server.url("/r4"));
    EXPECT_FALSE(four.ok()) << "a fourth is not";
    EXPECT_EQ(four.error, "Too many redirects.");
    EXPECT_FALSE(load(loader, server.url("/tofile")).ok());
}

TEST(AvatarLoader, DecodesUnderTheAllocationLimit)
{
    const QByteArray bytes = pngBytes({1000, 1000}, Qt::white); // about 4 MB once decoded
    // The same bytes fail with a limit of 1 and load with 64, so the second argument alone
    // decides; a non-image fails under the default.
    EXPECT_FALSE(AvatarLoader::decode(bytes, 1).ok());
    EXPECT_TRUE(AvatarLoader::decode(bytes, 64).ok());
    EXPECT_FALSE(AvatarLoader::decode("not an image").ok());
}

TEST(AvatarLoader, ServerErrorsAndNonImagesFail)
{
    LocalHttpServer server;
    server.route("/text", [](const auto&) { return LocalHttpServer::response(200, "hello", "text/plain"); });
    AvatarLoader loader;
    EXPECT_FALSE(load(loader, server.url("/text")).ok());
    // No route is registered for /missing.
    EXPECT_FALSE(load(loader, server.url("/missing")).ok());
}
