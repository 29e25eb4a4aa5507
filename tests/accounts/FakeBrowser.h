#pragma once
// The system browser and its "continue in your browser" note, for tests. The browser loads
// the page over HTTP and follows redirects itself; a redirect to another scheme (brelvo://)
// goes to `schemeHandler`, as the desktop would hand it to the program.
#include "platform/auth/BrowserFlow.h"

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QStringList>

#include <functional>

class FakeBrowser : public BrowserOpener {
public:
    bool open(const QUrl& url) override
    {
        opened << url;
        if (!available)
            return false;
        if (load)
            get(url, 0);
        return true;
    }

    QList<QUrl> opened;
    QList<int> statuses; // of each page the browser showed last in a chain
    bool available = true;
    bool load = true;
    std::function<void(const QUrl&)> schemeHandler;

private:
    void get(const QUrl& url, int hops)
    {
        if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) {
            if (schemeHandler)
                schemeHandler(url);
            return;
        }
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = m_network.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, hops] {
            reply->deleteLater();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QUrl next = reply->url().resolved(QUrl(QString::fromLatin1(reply->rawHeader("Location"))));
            if (status >= 300 && status < 400 && hops < 5)
                get(next, hops + 1);
            else
                statuses << status;
        });
    }

    QNetworkAccessManager m_network;
};

class FakeBrowserNote : public BrowserWaitPresenter {
public:
    int showWaiting(const QString& provider, std::function<void()> cancelled) override
    {
        shown << provider;
        m_open.insert(m_next, std::move(cancelled));
        return m_next++;
    }
    void closeWaiting(int id) override { m_open.remove(id); }

    bool isOpen() const { return !m_open.isEmpty(); }
    // The person presses Cancel on the open note.
    void cancel()
    {
        if (m_open.isEmpty())
            return;
        const auto fn = m_open.take(m_open.keys().first());
        fn();
    }

    QStringList shown;

private:
    QHash<int, std::function<void()>> m_open;
    int m_next = 1;
};
