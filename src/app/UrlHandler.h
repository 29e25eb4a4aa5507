#pragma once
// Every URL the application is asked to open (from its command line or from a later start)
// goes through here. Sign-in installs its handler; until then the URL is only logged.
#include <QObject>
#include <QUrl>
#include <functional>

class UrlHandler : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const QUrl&)>;

    static UrlHandler* shared();
    using QObject::QObject;

    // Replaces the handler (an empty one removes it).
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    // Logs the URL without its query, fragment or user info (they may carry codes), then hands
    // it to the handler.
    void open(const QUrl& url);

    static QString loggable(const QUrl& url);

signals:
    void opened(const QUrl& url);

private:
    Handler m_handler;
};
