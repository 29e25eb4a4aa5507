#pragma once
// The update controller: made started at launch, asked by "Check for Updates". It only
// points the user at the update feed set in the settings ("update_feed_url", http or https);
// without one it logs "No update feed is configured" and tells the user where updates come
// from. It never downloads or runs anything:
// updates come from the system's package manager.
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class UpdateController : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kFeedKey = "update_feed_url";
    static inline const QString kNoFeed = QStringLiteral("No update feed is configured");
    // What the update window says then.
    static inline const QString kNoFeedMessage =
        QStringLiteral("Brelvo is updated with the rest of your system: use your system's software updates to get "
                       "its newest version.");

    // Shows a page; false when nothing could open it.
    using Opener = std::function<bool(const QUrl&)>;

    // feed: as configured (empty: none); opener shows a page (the desktop's browser when empty).
    explicit UpdateController(QString feed, Opener opener = {}, QObject* parent = nullptr);

    // The feed set in the settings file of the current profile.
    static QString configuredFeed();

    // The feed when it is an http or https URL.
    std::optional<QUrl> feed() const { return m_feed; }

    // Logs what the controller will do; called once at launch.
    void startUpdater();
    bool canCheckForUpdates() const { return m_started; }

    // Opens the feed's page, or reports that there is none.
    void checkForUpdates();

    static QString openedMessage(const QUrl& feed);
    static QString notOpenedMessage(const QUrl& feed);

signals:
    // The outcome of a check, for the user: kNoFeed, or which feed was opened (or could not
    // be), without its query or credentials.
    void checkFinished(const QString& message);

private:
    std::optional<QUrl> m_feed;
    QString m_rejected;
    Opener m_opener;
    bool m_started = false;
};
