/*
 * Finds out which MPRIS player is playing in two asynchronous D-Bus rounds. The first is ListNames
 * on the bus. The second is a Properties.GetAll of the Player interface on each player name found.
 * One shared Query carries the callback, the names, one answer slot per player and a countdown
 * through every reply lambda, so it lives until the last reply arrives. finish() then chooses a
 * player and calls the callback. Names are sorted first, so ties between players go by bus name.
 */
#include "platform/desktop/MprisMediaSource.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>

namespace {

// Rate counts only when it holds one of these numeric types. A missing or non-numeric value leaves
// playbackRate empty rather than turning into 0.
bool isNumber(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

} // namespace

struct MprisMediaSource::Query {
    std::function<void(std::optional<NowPlayingInfo>)> done;
    QStringList names;                               // players in the order they are judged
    QList<std::optional<NowPlayingInfo>> answers;    // per player: playing or not
    int outstanding = 0;

    void finish()
    {
        // The first player that plays at a positive rate, else the first that says it plays.
        std::optional<NowPlayingInfo> playing;
        // For example, with answers [A playing with no rate, B at rate 0, C at rate 1.0], C is
        // chosen. Without C, A is chosen as the first non-empty answer.
        for (const auto& a : answers) {
            if (a && a->playbackRate && *a->playbackRate > 0) {
                playing = a;
                break;
            }
            if (a && !playing)
                playing = a;
        }
        // done is moved out and cleared before the call, so a second finish() calls nothing.
        auto fn = std::move(done);
        done = nullptr;
        if (fn)
            fn(playing);
    }
};

MprisMediaSource::MprisMediaSource(QDBusConnection bus, QObject* parent)
    : MediaPlaybackSource(parent), m_bus(std::move(bus))
{
}

void MprisMediaSource::queryNowPlaying(std::function<void(std::optional<NowPlayingInfo>)> done)
{
    auto query = std::make_shared<Query>();
    query->done = std::move(done);
    if (!m_bus.isConnected()) {
        // With no bus connection, the empty answer is posted to the event loop, so the callback
        // still comes after this call returns.
        QTimer::singleShot(0, this, [query] { query->finish(); });
        return;
    }
    const QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, query](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QStringList> reply = *w;
        QStringList players;
        // An error reply leaves the list empty, and askPlayers then finishes with nullopt.
        if (!reply.isError()) {
            for (const QString& name : reply.value()) {
                // A name equal to the prefix alone is not a player, so the name must be longer
                // than the prefix.
                if (name.startsWith(QLatin1String(kNamePrefix)) && name.size() > int(strlen(kNamePrefix)))
                    players.append(name);
            }
        }
        // Sorting before the cut means the first kMaxPlayers names in order are asked, and the
        // same ones each time.
        players.sort();
        if (players.size() > kMaxPlayers)
            players = players.mid(0, kMaxPlayers);
        askPlayers(query, players);
    });
}

void MprisMediaSource::askPlayers(const std::shared_ptr<Query>& query, const QStringList& names)
{
    query->names = names;
    // Each slot stays nullopt until its player replies that it is playing.
    query->answers = QList<std::optional<NowPlayingInfo>>(names.size());
    query->outstanding = int(names.size());
    if (names.isEmpty()) {
        query->finish();
        return;
    }
    for (int i = 0; i < names.size(); ++i) {
        QDBusMessage call = QDBusMessage::createMethodCall(names[i], QStringLiteral("/org/mpris/MediaPlayer2"),
                                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("GetAll"));
        call << QStringLiteral("org.mpris.MediaPlayer2.Player");
        // A 2000 ms timeout per player makes a hung player end as an error reply, so the countdown
        // still reaches zero.
        auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, 2000), this);
        // Replies may arrive in any order, so the captured index i ties each reply to its own name
        // and slot.
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [query, i](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusPendingReply<QVariantMap> reply = *w;
            if (!reply.isError()) {
                const QVariantMap props = reply.value();
                if (props.value(QStringLiteral("PlaybackStatus")).toString() == QLatin1String("Playing")) {
                    NowPlayingInfo info;
                    info.playerIdentifier = query->names[i];
                    const QVariant rate = props.value(QStringLiteral("Rate"));
                    if (isNumber(rate))
                        info.playbackRate = rate.toDouble();
                    query->answers[i] = info;
                }
            }
            // Every reply counts down, including errors and players that are not playing, so
            // finish() runs once, after the last reply.
            if (--query->outstanding == 0)
                query->finish();
        });
    }
}
