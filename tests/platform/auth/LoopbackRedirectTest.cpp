// The loopback redirect target: only a GET on 127.0.0.1 reaches the handler, and the browser
// learns whether its callback was the awaited one.
#include "platform/auth/LoopbackRedirect.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QTcpSocket>

namespace {

QByteArray exchange(quint16 port, const QByteArray& request)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(3000))
        return {};
    s.write(request);
    QByteArray answer;
    testutil::waitUntil([&] {
        answer += s.readAll();
        return s.state() == QAbstractSocket::UnconnectedState || answer.contains("</html>");
    }, 3000);
    return answer;
}

} // namespace

TEST(LoopbackRedirect, OnlyAGetReachesTheHandler)
{
    QList<QUrl> seen;
    LoopbackRedirect redirect([&](const QUrl& url) {
        seen << url;
        return url.query().contains("state=good");
    });
    ASSERT_TRUE(redirect.listen());
    const QUrl uri = redirect.redirectUri();
    EXPECT_EQ(uri.host(), "127.0.0.1");
    EXPECT_EQ(uri.path(), "/");
    const quint16 port = quint16(uri.port());

    const struct {
        QByteArray request;
        const char* status;
        int handled;
    } cases[] = {
        {"GET /?code=c&state=good HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", 1},
        {"GET /?code=c&state=bad HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", 1},
        {"POST /?state=good HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400", 0},
        {"GET http://evil/?state=good HTTP/1.1\r\n\r\n", "HTTP/1.1 400", 0},
        {"GET / HTTP/1.1\r\nX: " + QByteArray(LoopbackRedirect::kMaxRequestBytes, 'a') + "\r\n\r\n", "HTTP/1.1 400", 0},
    };
    int handled = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.left(40).toStdString());
        const QByteArray answer = exchange(port, c.request);
        EXPECT_TRUE(answer.startsWith(c.status)) << answer.left(80).toStdString();
        EXPECT_TRUE(answer.contains("Cache-Control: no-store"));
        handled += c.handled;
        EXPECT_EQ(seen.size(), handled);
    }
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.first().toString(), uri.toString() + "?code=c&state=good");
}
