#include "platform/desktop/MailOpener.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>

namespace {

class MailtoCatcher : public QObject {
    Q_OBJECT
public slots:
    void handle(const QUrl& url) { urls << url; }

public:
    QList<QUrl> urls;
};

// The desktop opener hands the address to whatever handles "mailto:" (here a catcher in
// place of the user's mail application); an installed opener takes its place.
TEST(MailOpenerTest, DesktopOpenerHandsTheAddressToTheMailtoHandler)
{
    MailtoCatcher catcher;
    QDesktopServices::setUrlHandler("mailto", &catcher, "handle");
    const QUrl url = QUrl::fromEncoded("mailto:a@example.com?subject=Hi%20there&body=x%26y", QUrl::StrictMode);
    EXPECT_TRUE(MailOpener::shared()->open(url));
    QDesktopServices::unsetUrlHandler("mailto");
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0].toEncoded(), url.toEncoded());

    struct Recorder : MailOpener {
        bool open(const QUrl& u) override
        {
            seen << u;
            return false;
        }
        QList<QUrl> seen;
    } recorder;
    MailOpener::setShared(&recorder);
    EXPECT_FALSE(MailOpener::shared()->open(url));
    MailOpener::setShared(nullptr);
    EXPECT_EQ(recorder.seen.size(), 1);
    EXPECT_NE(MailOpener::shared(), &recorder);
}

} // namespace

#include "MailOpenerTest.moc"
