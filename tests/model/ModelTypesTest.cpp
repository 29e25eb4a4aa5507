/*
 * Checks the app's model types against fixed tables and JSON samples. For the enumerations the
 * tests pin raw and display texts, the order of allCases, the round trip through the raw text and,
 * for some, that a case hashes like its raw text. For Friend, FriendRequest, Ping and
 * PredefinedMessage they check which JSON keys are required, which may be absent or null, that
 * wrongly typed values are refused, and that writing then reading gives an equal value. Friend's
 * equality and hash are checked one field at a time.
 */
#include "model/Friend.h"
#include "model/FriendRequest.h"
#include "model/MenuTab.h"
#include "model/Ping.h"
#include "model/PingEffect.h"
#include "model/PingUrgencyMode.h"
#include "model/PredefinedMessage.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

namespace {

// A syntax error is recorded as a test failure, but the function still returns doc.object(), an
// empty object, so the decoding checks after it still run and see no keys.
QJsonObject parse(const char* json)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &err);
    EXPECT_EQ(err.error, QJsonParseError::NoError) << json;
    return doc.object();
}

// ISODateWithMs reads the text with or without milliseconds and the trailing Z makes it UTC, so
// "07Z" and "07.000Z" give equal instants.
QDateTime at(const char* iso) { return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs); }

Friend sampleFriend()
{
    // Every value but the final std::nullopt is set and the two flags differ (true, false), so
    // each one-field change in FriendEquality is visible; lastSeen carries milliseconds (.006)
    // that encoding must keep.
    return Friend{QStringLiteral("doc1"), QStringLiteral("Ada"), QStringLiteral("https://example.com/a.png"),
                  QStringLiteral("uid-ada"), at("2026-01-02T03:04:05.006Z"), QStringLiteral("online"),
                  at("2026-01-02T03:04:10Z"), true, false, std::nullopt};
}

} // namespace

TEST(PingEffectTable, RawValuesNamesAndSymbols)
{
    // A null symbol marks a row whose exact symbol name is not pinned; for it only some non-empty
    // name is required.
    const struct {
        PingEffect effect;
        const char* raw;
        const char* display;
        const char* symbol;
    } rows[] = {
        {PingEffect::none, "none", "None", "circle"},
        {PingEffect::confetti, "confetti", "Confetti", "party.popper.fill"},
        {PingEffect::handwave, "handwave", "Hand Wave", "hand.wave.fill"},
        {PingEffect::love, "love", "Love", nullptr},
        {PingEffect::doorKnock, "door_knock", "Door Knock", "door.left.hand.open"},
        {PingEffect::fireflies, "fireflies", "Fireflies", "sparkle"},
        {PingEffect::fireworks, "fireworks", "Fireworks", "fireworks"},
        {PingEffect::rain, "rain", "Rain", "cloud.rain.fill"},
        {PingEffect::snow, "snow", "Snow", nullptr},
    };
    QList<PingEffect> order;
    for (const auto& r : rows) {
        order << r.effect;
        EXPECT_EQ(PingEffects::rawValue(r.effect), r.raw);
        EXPECT_EQ(PingEffects::displayName(r.effect), r.display);
        if (r.symbol)
            EXPECT_EQ(PingEffects::symbolName(r.effect), r.symbol);
        else
            EXPECT_FALSE(PingEffects::symbolName(r.effect).isEmpty());
        // Same seed, same hash: doorKnock must hash like the text "door_knock".
        EXPECT_EQ(qHash(r.effect, 3), qHash(QString::fromLatin1(r.raw), 3));
    }
    // The rows are in allCases order, so reordering the enumeration fails here.
    EXPECT_EQ(PingEffects::allCases(), order);
}

TEST(PingEffectTable, JsonIsTheRawText)
{
    EXPECT_EQ(PingEffects::toJson(PingEffect::doorKnock), QJsonValue(QStringLiteral("door_knock")));
    for (PingEffect e : PingEffects::allCases()) {
        const auto back = PingEffects::fromJson(PingEffects::toJson(e));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, e);
    }
    // Refused: the camel-case name that caseName returns, a display name, the empty string, a
    // number and JSON null; each must fail with a message.
    for (const QJsonValue& bad : {QJsonValue(QStringLiteral("doorKnock")), QJsonValue(QStringLiteral("Rain")),
                                  QJsonValue(QString()), QJsonValue(3), QJsonValue(QJsonValue::Null)}) {
        const auto d = PingEffects::fromJson(bad);
        EXPECT_FALSE(d.ok());
        EXPECT_FALSE(d.error().isEmpty());
    }
}

TEST(UrgencyModeTable, RawValuesPresentationAndFlags)
{
    using M = PingUrgencyMode;
    const struct {
        M mode;
        const char* raw;
        const char* display;
        const char* symbol;
        QColor color;
        bool urgent, silent;
    } rows[] = {
        {M::silent, "silent", "Silent", "bell.slash.fill", QColor(142, 142, 147), false, true},
        {M::casual, "casual", "Casual", "paperplane.fill", QColor(0, 122, 255), false, false},
        {M::urgent, "urgent", "Urgent", "exclamationmark.triangle.fill", QColor(255, 59, 48), true, false},
    };
    QList<M> order;
    for (const auto& r : rows) {
        order << r.mode;
        EXPECT_EQ(PingUrgencyModes::rawValue(r.mode), r.raw);
        EXPECT_EQ(PingUrgencyModes::fromRawValue(QString::fromLatin1(r.raw)), r.mode);
        EXPECT_EQ(PingUrgencyModes::displayName(r.mode), r.display);
        EXPECT_EQ(PingUrgencyModes::symbolName(r.mode), r.symbol);
        EXPECT_EQ(PingUrgencyModes::color(r.mode), r.color);
        EXPECT_EQ(PingUrgencyModes::isUrgent(r.mode), r.urgent);
        EXPECT_EQ(PingUrgencyModes::isSilent(r.mode), r.silent);
    }
    EXPECT_EQ(PingUrgencyModes::allCases(), order);
    // Matching is case-sensitive: the display text "Urgent" is not a raw value.
    EXPECT_FALSE(PingUrgencyModes::fromRawValue("Urgent").has_value());
    // With true the casual text gains the right-click hint; with false the urgent text is only
    // "Send urgent".
    EXPECT_EQ(PingUrgencyModes::helpText(M::casual, true), "Send casual (right-click for effects)");
    EXPECT_EQ(PingUrgencyModes::helpText(M::urgent, false), "Send urgent");
}

TEST(MenuTabTable, RawValuesAreTheTitles)
{
    EXPECT_EQ(MenuTabs::allCases(), (QList<MenuTab>{MenuTab::friends, MenuTab::requests, MenuTab::pings}));
    EXPECT_EQ(MenuTabs::rawValue(MenuTab::friends), "Friends");
    EXPECT_EQ(MenuTabs::rawValue(MenuTab::requests), "Requests");
    EXPECT_EQ(MenuTabs::rawValue(MenuTab::pings), "Pings");
    for (MenuTab t : MenuTabs::allCases())
        EXPECT_EQ(MenuTabs::fromRawValue(MenuTabs::rawValue(t)), t);
    // The lower-case "friends" is refused though the title "Friends" is read.
    EXPECT_FALSE(MenuTabs::fromRawValue("friends").has_value());
    // A tab hashes like its raw title under the same seed.
    EXPECT_EQ(qHash(MenuTab::pings, 1), qHash(QStringLiteral("Pings"), 1));
}

TEST(RequestStatusTable, RawValuesAndCoding)
{
    using S = FriendRequest::RequestStatus;
    EXPECT_EQ(FriendRequest::allStatuses(), (QList<S>{S::pending, S::accepted, S::rejected}));
    for (S s : FriendRequest::allStatuses()) {
        EXPECT_EQ(FriendRequest::statusFromRawValue(FriendRequest::rawValue(s)), s);
        EXPECT_EQ(*FriendRequest::statusFromJson(FriendRequest::statusToJson(s)), s);
    }
    EXPECT_EQ(FriendRequest::rawValue(S::accepted), "accepted");
    EXPECT_FALSE(FriendRequest::statusFromRawValue("Pending").has_value());
    // A number is not a status; only the JSON string form is read.
    EXPECT_FALSE(FriendRequest::statusFromJson(QJsonValue(1)).ok());
}

TEST(FriendCoding, DecodesWithDefaultsAndRequiredKeys)
{
    // Only name and user_id are needed; absent flags read as false and absent optional texts and
    // dates as unset.
    const auto minimal = Friend::fromJson(parse(R"({"id":"d7","name":"Bo","user_id":"u7"})"));
    ASSERT_TRUE(minimal.ok()) << minimal.error().toStdString();
    EXPECT_EQ(minimal->id, QStringLiteral("d7"));
    EXPECT_FALSE(minimal->isDND);
    EXPECT_FALSE(minimal->isOnline);
    EXPECT_FALSE(minimal->avatarURL.has_value());
    EXPECT_FALSE(minimal->lastPing.has_value());

    // Explicit nulls count as absent: id and status stay unset and a null is_dnd takes the false
    // default.
    const auto nulls = Friend::fromJson(parse(R"({"name":"Bo","user_id":"u7","status":null,"is_dnd":null})"));
    ASSERT_TRUE(nulls.ok());
    EXPECT_FALSE(nulls->id.has_value());
    EXPECT_FALSE(nulls->status.has_value());

    // Each sample breaks one rule: missing name, missing user_id, null or numeric name, text for
    // the is_dnd flag, a date that does not parse, a numeric id.
    const char* failing[] = {
        R"({"user_id":"u7"})",
        R"({"name":"Bo"})",
        R"({"name":null,"user_id":"u7"})",
        R"({"name":5,"user_id":"u7"})",
        R"({"name":"Bo","user_id":"u7","is_dnd":"yes"})",
        R"({"name":"Bo","user_id":"u7","last_ping":"yesterday"})",
        R"({"name":"Bo","user_id":"u7","id":12})",
    };
    for (const char* json : failing) {
        const auto d = Friend::fromJson(parse(json));
        EXPECT_FALSE(d.ok()) << json;
        EXPECT_FALSE(d.error().isEmpty()) << json;
    }
    // A JSON value that is not an object is refused as well.
    EXPECT_FALSE(Friend::fromJson(QJsonValue(QStringLiteral("Bo"))).ok());
}

TEST(FriendCoding, EncodesOptionalKeysOnlyWhenPresentAndRoundTrips)
{
    const Friend full = sampleFriend();
    const QJsonObject o = full.toJson();
    // Dates are written in UTC with milliseconds and Z, so the .006 of the sample survives.
    EXPECT_EQ(o.value("last_seen").toString(), "2026-01-02T03:04:05.006Z");
    EXPECT_EQ(o.value("is_dnd"), QJsonValue(true));
    const auto back = Friend::fromJson(o);
    ASSERT_TRUE(back.ok()) << back.error().toStdString();
    EXPECT_EQ(*back, full);

    Friend bare;
    bare.name = QStringLiteral("Cy");
    bare.userId = QStringLiteral("u9");
    // With only name and user_id set, the written keys are those two, both flags and id, which is
    // written as null; avatar, dates and status are left out.
    const QJsonObject b = bare.toJson();
    const QStringList keys = b.keys();
    EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()),
              (QSet<QString>{"id", "name", "user_id", "is_dnd", "is_online"}));
    EXPECT_TRUE(b.value("id").isNull());
    EXPECT_EQ(*Friend::fromJson(b), bare);
}

TEST(FriendEquality, EveryFieldTakesPartAndHashFollows)
{
    const Friend a = sampleFriend();
    Friend same = sampleFriend();
    EXPECT_EQ(a, same);
    EXPECT_EQ(qHash(a, 11), qHash(same, 11));

    // Each lambda alters exactly one field of a fresh sample; equality and the seeded hash must
    // both notice it.
    const std::function<void(Friend&)> changes[] = {
        [](Friend& f) { f.id.reset(); },
        [](Friend& f) { f.name += "x"; },
        [](Friend& f) { f.avatarURL.reset(); },
        [](Friend& f) { f.userId = "other"; },
        [](Friend& f) { f.lastSeen = f.lastSeen->addMSecs(1); },
        [](Friend& f) { f.status = QString(); },
        [](Friend& f) { f.lastPing = f.lastPing->addSecs(1); },
        [](Friend& f) { f.isDND = !f.isDND; },
        [](Friend& f) { f.isOnline = !f.isOnline; },
    };
    int index = 0;
    for (const auto& change : changes) {
        Friend b = sampleFriend();
        change(b);
        EXPECT_NE(a, b) << "field " << index;
        EXPECT_NE(qHash(a, 11), qHash(b, 11)) << "field " << index;
        ++index;
    }
    // The same friend read at another moment is the same friend.
    Friend readAgain = sampleFriend();
    // readAt takes no part in == or qHash: two reads 30 seconds apart, and the sample without one,
    // compare and hash equal.
    readAgain.readAt = QDateTime::currentDateTimeUtc();
    Friend readEarlier = sampleFriend();
    readEarlier.readAt = readAgain.readAt->addSecs(-30);
    EXPECT_EQ(readAgain, readEarlier);
    EXPECT_EQ(readAgain, a);
    EXPECT_EQ(qHash(readAgain, 11), qHash(readEarlier, 11));
    EXPECT_EQ(qHash(readAgain, 11), qHash(a, 11));

    // An absent and an empty optional differ.
    Friend noStatus = sampleFriend(), emptyStatus = sampleFriend();
    noStatus.status.reset();
    emptyStatus.status = QString();
    EXPECT_NE(noStatus, emptyStatus);
    // The unseeded hash must differ too, so the hash reflects whether an optional is set, not only
    // its text.
    EXPECT_NE(qHash(noStatus), qHash(emptyStatus));
}

TEST(FriendRequestCoding, ToUserIdOptionalEverythingElseRequired)
{
    // Every key but to_user_id; created_at with .000 must equal the same instant written without
    // milliseconds.
    const char* base = R"({"id":"r1","from_user_id":"u1","from_user_name":"Ada","from_user_email":"ada@example.com",
        "to_email":"bo@example.com","status":"pending","created_at":"2026-03-04T05:06:07.000Z")";
    // to_user_id absent and to_user_id null both read as unset.
    for (const char* tail : {"}", R"(,"to_user_id":null})"}) {
        const auto d = FriendRequest::fromJson(parse((QByteArray(base) + tail).constData()));
        ASSERT_TRUE(d.ok()) << d.error().toStdString();
        EXPECT_FALSE(d->toUserId.has_value());
        EXPECT_EQ(d->status, FriendRequest::RequestStatus::pending);
        EXPECT_EQ(d->createdAt, at("2026-03-04T05:06:07Z"));
    }
    const auto withTo = FriendRequest::fromJson(parse((QByteArray(base) + R"(,"to_user_id":"u2"})").constData()));
    ASSERT_TRUE(withTo.ok());
    EXPECT_EQ(withTo->toUserId, QStringLiteral("u2"));
    EXPECT_EQ(*FriendRequest::fromJson(withTo->toJson()), *withTo);

    QJsonObject ok = parse((QByteArray(base) + "}").constData());
    // An unset to_user_id is left out of the written object rather than written as null.
    EXPECT_FALSE(FriendRequest{}.toJson().contains("to_user_id"));
    // Removing any one of the other seven keys makes decoding fail.
    for (const char* key : {"id", "from_user_id", "from_user_name", "from_user_email", "to_email", "status", "created_at"}) {
        QJsonObject o = ok;
        o.remove(QLatin1String(key));
        EXPECT_FALSE(FriendRequest::fromJson(o).ok()) << key;
    }
    // Status matching is exact: case variants, an unknown word and the empty text are refused.
    for (const char* status : {"Pending", "ACCEPTED", "done", ""}) {
        QJsonObject o = ok;
        o.insert("status", QString::fromLatin1(status));
        EXPECT_FALSE(FriendRequest::fromJson(o).ok()) << status;
    }
}

TEST(PingCoding, EveryKeyRequiredAndRoundTrips)
{
    const Ping p{QStringLiteral("p1"), QStringLiteral("Turn around!"), QStringLiteral("u1"), QStringLiteral("Ada"),
                 at("2026-05-06T07:08:09.010Z"), false, true};
    const QJsonObject o = p.toJson();
    EXPECT_EQ(*Ping::fromJson(o), p);
    // Every key that toJson writes is required: dropping any one fails.
    for (const QString& key : o.keys()) {
        QJsonObject missing = o;
        missing.remove(key);
        EXPECT_FALSE(Ping::fromJson(missing).ok()) << key.toStdString();
    }
    QJsonObject wrong = o;
    // read must be a JSON boolean; the number 0 is refused.
    wrong.insert("read", 0);
    EXPECT_FALSE(Ping::fromJson(wrong).ok());

    Ping other = p;
    other.read = true;
    EXPECT_NE(other, p);
    EXPECT_EQ(qHash(p), qHash(Ping(p)));
}

TEST(PredefinedMessageCoding, SortOrderIsAnInteger)
{
    const PredefinedMessage m{QStringLiteral("3"), QStringLiteral("Need you urgently!"), 2};
    EXPECT_EQ(*PredefinedMessage::fromJson(m.toJson()), m);
    // QJsonObject keeps its keys sorted, so the compact text lists id, sortOrder, text in that
    // order; sortOrder is written as a plain integer.
    EXPECT_EQ(QJsonDocument(m.toJson()).toJson(QJsonDocument::Compact),
              QByteArray(R"({"id":"3","sortOrder":2,"text":"Need you urgently!"})"));
    // Refused: no sortOrder, a fractional or quoted sortOrder, a numeric id, no id.
    for (const char* bad : {R"({"id":"3","text":"x"})", R"({"id":"3","text":"x","sortOrder":1.5})",
                            R"({"id":"3","text":"x","sortOrder":"2"})", R"({"id":3,"text":"x","sortOrder":2})",
                            R"({"text":"x","sortOrder":2})"}) {
        EXPECT_FALSE(PredefinedMessage::fromJson(parse(bad)).ok()) << bad;
    }
    // sortOrder takes part in equality: 2 and 3 differ.
    EXPECT_NE(m, (PredefinedMessage{QStringLiteral("3"), QStringLiteral("Need you urgently!"), 3}));
}
