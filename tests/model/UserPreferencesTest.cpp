/*
 * Tests a preferences store kept in an INI file under a temporary directory, with the fixture
 * collecting its log lines. The cases cover defaults read without creating the file, values
 * persisting into a new instance, change signals sent only on a real change, and file edits seen
 * once the file system reports them, including a file replaced by rename or made later. Wrongly
 * typed values read as defaults with each key logged once, and reading never rewrites the file;
 * before writing over an unreadable file the store keeps a copy with the suffix .malformed.
 * Shortcut JSON decoding and encoding are pinned case by case.
 */
#include "model/AppNotifications.h"
#include "model/SettingsPath.h"
#include "model/UserPreferences.h"
#include "platform/log/Log.h"
#include "support/TestUtil.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every log line goes into log so tests can count reports per key; TearDown clears the
        // sink before the fixture and its list are destroyed.
        setLogSink([this](const QString& line) { log << line; });
    }
    void TearDown() override { setLogSink({}); }

    // The file sits one directory below the temporary root; that directory exists only once
    // writeFile or a store write makes it.
    QString path() const { return dir.filePath(QStringLiteral("brelvo/brelvo.ini")); }

    void writeFile(const QByteArray& contents)
    {
        QDir().mkpath(QFileInfo(path()).path());
        QFile f(path());
        // ASSERT_TRUE in a void helper returns only from the helper; the calling test goes on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(contents);
    }

    QByteArray readFile() const
    {
        QFile f(path());
        // A missing file reads as empty bytes.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    AppNotifications notifications;
    QStringList log;
};

using Shortcut = KeyboardShortcutConfig;

// The stored shortcut data is empty yet the shortcut is {35, 1179648}: the default comes from the
// code, not from the file.
void expectAllDefaults(const UserPreferences& p)
{
    EXPECT_TRUE(p.lanEnabled());
    EXPECT_EQ(p.lanPriorityRawValue(), "lan_first");
    EXPECT_EQ(p.lanPriority(), UserPreferences::LANPriority::lanFirst);
    EXPECT_TRUE(p.showLANIndicator());
    EXPECT_FALSE(p.dndEnabled());
    EXPECT_EQ(p.flashStyleRawValue(), "siri");
    EXPECT_EQ(p.flashStyle(), UserPreferences::FlashStyle::siri);
    EXPECT_TRUE(p.launchAtLogin());
    EXPECT_TRUE(p.focusProtectionEnabled());
    EXPECT_TRUE(p.queueDuringScreenShare());
    EXPECT_TRUE(p.globalShortcutsEnabled());
    EXPECT_TRUE(p.panelToggleShortcutData().isEmpty());
    EXPECT_EQ(p.panelToggleShortcut(), (Shortcut{35, 1179648}));
    EXPECT_TRUE(p.cloudDatabasePath().isEmpty());
}

} // namespace

TEST_F(PreferencesTest, FreshStoreReadsEveryDefault)
{
    UserPreferences prefs(path(), &notifications);
    expectAllDefaults(prefs);
    EXPECT_FALSE(QFile::exists(path())) << "reading must not create the file";
}

TEST_F(PreferencesTest, ValuesSurviveANewInstanceAndSignalOnlyOnChange)
{
    {
        UserPreferences prefs(path(), &notifications);
        int dnd = 0, lan = 0;
        QStringList style;
        QObject::connect(&prefs, &UserPreferences::dndEnabledChanged, [&] { ++dnd; });
        QObject::connect(&prefs, &UserPreferences::lanEnabledChanged, [&] { ++lan; });
        // The flash-style signal carries the new raw text, so the list records "classic".
        QObject::connect(&prefs, &UserPreferences::flashStyleRawValueChanged,
                         [&](const QString& raw) { style << raw; });
        prefs.setDndEnabled(true);
        prefs.setDndEnabled(true);
        prefs.setLanEnabled(true); // equal to the default: no change to publish
        prefs.setFlashStyle(UserPreferences::FlashStyle::classic);
        prefs.setLanPriority(UserPreferences::LANPriority::askEachTime);
        prefs.setQueueDuringScreenShare(false);
        // The second identical setDndEnabled sent nothing, so the count is 1, not 2.
        EXPECT_EQ(dnd, 1);
        EXPECT_EQ(lan, 0);
        EXPECT_EQ(style, QStringList{"classic"});
    }
    UserPreferences again(path(), &notifications);
    EXPECT_TRUE(again.dndEnabled());
    EXPECT_EQ(again.flashStyleRawValue(), "classic");
    EXPECT_EQ(again.lanPriorityRawValue(), "ask");
    EXPECT_FALSE(again.queueDuringScreenShare());
    const QByteArray file = readFile();
    // Values are stored as plain key=value text, booleans as true or false.
    EXPECT_TRUE(file.contains("flash_style=classic")) << file.constData();
    EXPECT_TRUE(file.contains("dnd_enabled=true")) << file.constData();
}

TEST_F(PreferencesTest, CloudDatabasePathIsReadAsText)
{
    writeFile("[General]\ncloud_database_path=/srv/brelvo/cloud.sqlite\n");
    EXPECT_EQ(UserPreferences(path(), &notifications).cloudDatabasePath(), "/srv/brelvo/cloud.sqlite");
    // A value that is not plain text reads as an empty path rather than as some conversion of it.
    writeFile("[General]\ncloud_database_path=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n");
    EXPECT_TRUE(UserPreferences(path(), &notifications).cloudDatabasePath().isEmpty());
}

// Edits are read once the file system tells of them: in place, by a file renamed over the
// settings (as editors save), and of a file made after the start.
TEST_F(PreferencesTest, EditsOfTheFileAreSeenOnceNoticed)
{
    UserPreferences prefs(path(), &notifications);
    EXPECT_TRUE(prefs.globalShortcutsEnabled());
    // The in-memory true is replaced by the file's contents: the edited file has no dnd_enabled
    // line, so it reads false again.
    prefs.setDndEnabled(true);
    EXPECT_TRUE(prefs.dndEnabled());
    // The shortcut line holds the JSON as a quoted INI string with escaped inner quotes.
    writeFile("[General]\nglobal_shortcuts_enabled=false\npanel_toggle_shortcut_data=\"{\\\"keyCode\\\":17,\\\"modifierRawValue\\\":1572864}\"\n");
    ASSERT_TRUE(testutil::waitUntil([&] { return !prefs.globalShortcutsEnabled(); }));
    EXPECT_FALSE(prefs.dndEnabled());
    EXPECT_EQ(prefs.panelToggleShortcut(), (Shortcut{17, 1572864}));

    {
        QFile next(path() + ".new");
        ASSERT_TRUE(next.open(QIODevice::WriteOnly));
        next.write("[General]\ndnd_enabled=true\n");
    }
    // Remove then rename replaces the file the store watched; the store must follow the new file
    // at the same path.
    ASSERT_TRUE(QFile::remove(path()));
    ASSERT_TRUE(QFile::rename(path() + ".new", path()));
    ASSERT_TRUE(testutil::waitUntil([&] { return prefs.dndEnabled(); }));
    // The replacing file has no global_shortcuts_enabled line, so the setting is back at its
    // default.
    EXPECT_TRUE(prefs.globalShortcutsEnabled());
    // And the file that took the old one's place is followed in turn.
    writeFile("[General]\ndnd_enabled=false\n");
    EXPECT_TRUE(testutil::waitUntil([&] { return !prefs.dndEnabled(); }));

    // A second store on a path in an existing, empty directory: its file appears only after
    // construction.
    QTemporaryDir other;
    const QString later = other.filePath("brelvo.ini");
    UserPreferences fresh(later, &notifications);
    EXPECT_FALSE(fresh.dndEnabled());
    {
        QFile f(later);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[General]\ndnd_enabled=true\n");
    }
    EXPECT_TRUE(testutil::waitUntil([&] { return fresh.dndEnabled(); }));
}

TEST_F(PreferencesTest, LanPriorityMatchesRawValuesExactly)
{
    UserPreferences prefs(path(), &notifications);
    const struct {
        const char* stored;
        UserPreferences::LANPriority expected;
    } cases[] = {
        {"lan_first", UserPreferences::LANPriority::lanFirst},
        {"firebase", UserPreferences::LANPriority::firebaseOnly},
        {"ask", UserPreferences::LANPriority::askEachTime},
        {"Firebase", UserPreferences::LANPriority::lanFirst},
        {"ASK", UserPreferences::LANPriority::lanFirst},
        {"cloud", UserPreferences::LANPriority::lanFirst},
        {"", UserPreferences::LANPriority::lanFirst},
    };
    for (const auto& c : cases) {
        // Any text is stored and read back verbatim, unknown ones included.
        prefs.setLanPriorityRawValue(QString::fromLatin1(c.stored));
        EXPECT_EQ(prefs.lanPriorityRawValue(), QString::fromLatin1(c.stored));
        // Only exact raw values pick a priority; case variants, unknown words and the empty text
        // fall back to lanFirst.
        EXPECT_EQ(prefs.lanPriority(), c.expected) << c.stored;
    }
    prefs.setFlashStyleRawValue(QStringLiteral("Classic"));
    // Unlike lanPriority, flashStyle has no fallback: "Classic" gives an empty optional.
    EXPECT_FALSE(prefs.flashStyle().has_value());
}

TEST_F(PreferencesTest, RawValueTablesOfTheEnumerations)
{
    using P = UserPreferences::LANPriority;
    using S = UserPreferences::FlashStyle;
    EXPECT_EQ(UserPreferences::allLANPriorities(), (QList<P>{P::lanFirst, P::firebaseOnly, P::askEachTime}));
    EXPECT_EQ(UserPreferences::allFlashStyles(), (QList<S>{S::classic, S::siri}));
    for (P p : UserPreferences::allLANPriorities())
        EXPECT_EQ(UserPreferences::lanPriorityFromRawValue(UserPreferences::rawValue(p)), p);
    for (S s : UserPreferences::allFlashStyles())
        EXPECT_EQ(UserPreferences::flashStyleFromRawValue(UserPreferences::rawValue(s)), s);
    EXPECT_EQ(UserPreferences::rawValue(P::firebaseOnly), "firebase");
    EXPECT_EQ(UserPreferences::rawValue(S::siri), "siri");
    EXPECT_FALSE(UserPreferences::lanPriorityFromRawValue("lanFirst").has_value());
    EXPECT_FALSE(UserPreferences::flashStyleFromRawValue("edge").has_value());
    // Priorities hash like their raw text under the same seed.
    EXPECT_EQ(qHash(P::askEachTime, 7), qHash(QStringLiteral("ask"), 7));
}

TEST_F(PreferencesTest, WrongTypedValuesReadAsDefaultsAndTheFileStaysUntouched)
{
    // Every line but focus_protection_enabled holds a value of the wrong kind: non-booleans,
    // @Variant and @ByteArray notations, an unquoted comma that Qt's INI form reads as a list, an
    // empty value.
    const QByteArray contents = "[General]\n"
                                "lan_enabled=maybe\n"
                                "dnd_enabled=2\n"
                                "show_lan_indicator=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n"
                                "lan_priority=a, b\n"
                                "flash_style=@ByteArray(classic)\n"
                                "launch_at_login=\n"
                                "focus_protection_enabled=false\n"
                                "panel_toggle_shortcut_data=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n";
    writeFile(contents);
    // The modification time, together with the bytes compared at the end, shows reading does not
    // rewrite the file.
    const QDateTime before = QFileInfo(path()).lastModified();
    {
        UserPreferences prefs(path(), &notifications);
        EXPECT_TRUE(prefs.lanEnabled());
        EXPECT_FALSE(prefs.dndEnabled());
        EXPECT_TRUE(prefs.showLANIndicator());
        EXPECT_EQ(prefs.lanPriorityRawValue(), "lan_first");
        EXPECT_EQ(prefs.flashStyleRawValue(), "siri");
        EXPECT_TRUE(prefs.launchAtLogin());
        EXPECT_FALSE(prefs.focusProtectionEnabled()) << "a well-formed value is still read";
        EXPECT_EQ(prefs.panelToggleShortcut(), Shortcut::defaultPanelShortcut());
        // Read again: the same answers, and each bad key is reported once.
        EXPECT_TRUE(prefs.lanEnabled());
        EXPECT_EQ(prefs.panelToggleShortcut(), Shortcut::defaultPanelShortcut());
        // Two reads of each bad key still give only one log line per key.
        EXPECT_EQ(log.filter(QStringLiteral("lan_enabled")).size(), 1) << log.join('\n').toStdString();
        EXPECT_EQ(log.filter(QStringLiteral("panel_toggle_shortcut_data")).size(), 1)
            << log.join('\n').toStdString();
    }
    EXPECT_EQ(readFile(), contents);
    EXPECT_EQ(QFileInfo(path()).lastModified(), before);
}

TEST_F(PreferencesTest, GarbageFileReadsAsDefaultsAndIsNotRewritten)
{
    QByteArray garbage;
    // 512 bytes from (i*37+11) mod 256, e.g. 11, 48, 85 for i = 0, 1, 2, then a broken section
    // header and lines without a usable key.
    for (int i = 0; i < 512; ++i)
        garbage.append(char((i * 37 + 11) % 256));
    garbage.append("\n[General\n=\n==lan_enabled\n\\\"\n");
    writeFile(garbage);
    {
        UserPreferences prefs(path(), &notifications);
        expectAllDefaults(prefs);
    }
    EXPECT_EQ(readFile(), garbage);

    // The first write replaces it, and the unreadable original is kept beside it.
    UserPreferences prefs(path(), &notifications);
    prefs.setDndEnabled(true);
    EXPECT_TRUE(prefs.dndEnabled());
    QFile kept(path() + ".malformed");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), garbage);
    // A new instance reads the rewritten file, so the replacement is well-formed.
    EXPECT_TRUE(UserPreferences(path(), &notifications).dndEnabled());
}

TEST_F(PreferencesTest, ShortcutDataDecoding)
{
    UserPreferences prefs(path(), &notifications);
    // Pinned below: both keys needed, keyCode an integer from 0 to 65535, modifierRawValue a
    // non-negative integer that may exceed 32 bits, extra keys and key order ignored; arrays,
    // quoted numbers, null and non-JSON refused.
    const Shortcut def = Shortcut::defaultPanelShortcut();
    const struct {
        const char* data;
        Shortcut expected;
    } cases[] = {
        {"", def},
        {"{\"keyCode\":35}", def},
        {"{\"modifierRawValue\":1179648}", def},
        {"{\"keyCode\":17,\"modifierRawValue\":1572864}", Shortcut{17, 0x100000 | 0x80000}},
        {"{\"modifierRawValue\":1572864,\"keyCode\":17,\"extra\":true}", Shortcut{17, 1572864}},
        {"{\"keyCode\":65536,\"modifierRawValue\":0}", def},
        {"{\"keyCode\":-1,\"modifierRawValue\":0}", def},
        {"{\"keyCode\":12.5,\"modifierRawValue\":0}", def},
        {"{\"keyCode\":\"35\",\"modifierRawValue\":1179648}", def},
        {"{\"keyCode\":35,\"modifierRawValue\":null}", def},
        {"{\"keyCode\":35,\"modifierRawValue\":-5}", def},
        {"[35,1179648]", def},
        {"not json", def},
        {"{\"keyCode\":0,\"modifierRawValue\":0}", Shortcut{0, 0}},
        {"{\"keyCode\":65535,\"modifierRawValue\":4294967296}", Shortcut{65535, 4294967296ull}},
    };
    for (const auto& c : cases) {
        log.clear();
        prefs.setPanelToggleShortcutData(QByteArray(c.data));
        EXPECT_EQ(prefs.panelToggleShortcut(), c.expected) << c.data;
        // Read twice so a repeated read of the same bad data is shown not to log again.
        EXPECT_EQ(prefs.panelToggleShortcut(), c.expected) << c.data;
        // Stored data that cannot be read is reported once; none of the cases decodes to
        // exactly the default.
        const bool unreadable = *c.data && c.expected == def;
        const QString line = "UserPreferences: Ignoring invalid value of panel_toggle_shortcut_data, using its default";
        EXPECT_EQ(log, unreadable ? QStringList{line} : QStringList{}) << c.data;
    }
}

TEST_F(PreferencesTest, HandWrittenShortcutWithoutQuotesReadsAsWritten)
{
    // Lines without INI quoting: spaces around = and CRLF are accepted, a key before any section
    // header is read, a same-named key under [other] is ignored, and a comma outside the JSON
    // leaves the value unreadable.
    const struct {
        const char* file;
        Shortcut expected;
        bool logged;
    } cases[] = {
        {"[General]\npanel_toggle_shortcut_data={\"keyCode\":17,\"modifierRawValue\":1572864}\n",
         Shortcut{17, 1572864}, false},
        {"panel_toggle_shortcut_data = { \"modifierRawValue\": 1179648, \"keyCode\": 3 }\r\n"
         "dnd_enabled=true\n",
         Shortcut{3, 1179648}, false},
        // The general section's line counts, not one of the same name elsewhere.
        {"[other]\npanel_toggle_shortcut_data={\"keyCode\":1,\"modifierRawValue\":0}\n"
         "[General]\npanel_toggle_shortcut_data={\"keyCode\":17,\"modifierRawValue\":1572864}\n",
         Shortcut{17, 1572864}, false},
        {"[General]\npanel_toggle_shortcut_data=a, b\n", Shortcut::defaultPanelShortcut(), true},
        {"[General]\npanel_toggle_shortcut_data={\"keyCode\":35}, {}\n",
         Shortcut::defaultPanelShortcut(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        log.clear();
        writeFile(c.file);
        UserPreferences prefs(path(), &notifications);
        EXPECT_EQ(prefs.panelToggleShortcut(), c.expected);
        EXPECT_EQ(prefs.panelToggleShortcut(), c.expected);
        EXPECT_EQ(log.filter("panel_toggle_shortcut_data").size(), c.logged ? 1 : 0)
            << log.join('\n').toStdString();
        EXPECT_EQ(readFile(), QByteArray(c.file)) << "reading leaves the file as it is";
    }
}

TEST_F(PreferencesTest, FileMadeMalformedWhileRunningIsKeptBeforeTheNextWrite)
{
    UserPreferences prefs(path(), &notifications);
    prefs.setDndEnabled(true);
    // A write over a well-formed file keeps no copy and logs nothing about one.
    EXPECT_FALSE(QFile::exists(path() + ".malformed"));
    EXPECT_TRUE(log.filter(".malformed").isEmpty());

    // A hand edit appends a line of notes while the program runs; a read still works.
    const QByteArray edited = readFile() + "remember: the shortcut is ctrl+alt+t\n";
    writeFile(edited);
    EXPECT_TRUE(prefs.dndEnabled());

    // This write finds the file unreadable, keeps it as .malformed, logs once, then writes both
    // settings anew.
    prefs.setLanEnabled(false);
    QFile kept(path() + ".malformed");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), edited);
    EXPECT_EQ(log.filter("UserPreferences: Kept the unreadable settings file as " + path() + ".malformed").size(), 1)
        << log.join('\n').toStdString();
    EXPECT_FALSE(prefs.lanEnabled());
    EXPECT_TRUE(prefs.dndEnabled());

    // The rewritten file is well-formed again: the next write keeps nothing.
    prefs.setLanEnabled(true);
    // Still only one .malformed line in the log, and the kept copy is unchanged.
    EXPECT_EQ(log.filter(".malformed").size(), 1);
    kept.seek(0);
    EXPECT_EQ(kept.readAll(), edited);
}

TEST_F(PreferencesTest, WritingTheShortcutStoresJsonAndAlwaysPosts)
{
    UserPreferences prefs(path(), &notifications);
    int posted = 0;
    QObject::connect(&notifications, &AppNotifications::panelShortcutDidChange, [&] { ++posted; });
    prefs.setPanelToggleShortcut(Shortcut::defaultPanelShortcut());
    prefs.setPanelToggleShortcut(Shortcut::defaultPanelShortcut());
    // Setting the same value twice posted twice: unlike setDndEnabled, a repeat still notifies.
    EXPECT_EQ(posted, 2);
    // Stored as compact JSON, keyCode first.
    EXPECT_EQ(prefs.panelToggleShortcutData(), QByteArray("{\"keyCode\":35,\"modifierRawValue\":1179648}"));

    prefs.setPanelToggleShortcut(Shortcut{17, 1572864});
    EXPECT_EQ(posted, 3);
    UserPreferences again(path(), &notifications);
    EXPECT_EQ(again.panelToggleShortcut(), (Shortcut{17, 1572864}));

    // Bits that no JSON integer holds cannot be encoded: nothing stored, nothing posted.
    prefs.setPanelToggleShortcut(Shortcut{1, ~quint64(0)});
    EXPECT_EQ(posted, 3);
    // The refused value leaves the earlier shortcut in place.
    EXPECT_EQ(prefs.panelToggleShortcut(), (Shortcut{17, 1572864}));
}

TEST(SettingsPath, FollowsTheConfigHome)
{
    testutil::ScopedConfigHome home;
    // The file lies in a subdirectory of the config home that ScopedConfigHome points at.
    EXPECT_EQ(settingsFilePath(), home.path() + "/brelvo/brelvo.ini");
}
