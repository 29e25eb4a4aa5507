#pragma once
// Media playing, from the MPRIS players on the session bus: a player plays when its
// PlaybackStatus is "Playing"; its Rate is reported as the playback rate.
#include "platform/desktop/PresenceSources.h"

#include <QDBusConnection>

class MprisMediaSource : public MediaPlaybackSource {
    Q_OBJECT
public:
    static constexpr const char* kNamePrefix = "org.mpris.MediaPlayer2.";
    // At most this many players are asked per query.
    static constexpr int kMaxPlayers = 32;

    explicit MprisMediaSource(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    bool isAvailable() const override { return m_bus.isConnected(); }
    void queryNowPlaying(std::function<void(std::optional<NowPlayingInfo>)> done) override;

private:
    struct Query;
    void askPlayers(const std::shared_ptr<Query>& query, const QStringList& names);

    QDBusConnection m_bus;
};
