// The desktop's colour scheme from a fake portal on a private session bus, and from GNOME's
// key (in a private settings file, changed by the gsettings tool) when no portal answers.
#include "platform/desktop/DesktopColorScheme.h"
#include "platform/log/Log.h"
#include "support/FakeDesktopPortal.h"
#include "support/TestUtil.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using Scheme = DesktopColorScheme::Scheme;

namespace {

// Records every scheme the source reports.
struct Recorder {
    explicit Recorder(DesktopColorScheme& source)
    {
        QObject::connect(&source, &DesktopColorScheme::changed, [this](Scheme s) { seen.push_back(s); });
    }
    bool waitFor(Scheme s)
    {
        return testutil::waitUntil([&] { return !seen.empty() && seen.back() == s; });
    }
    std::vector<Scheme> seen;
};

// Settings kept in a private key file for the whole test program; the gsettings tool started
// from here writes the same file.
class PrivateSettings {
public:
    PrivateSettings()
    {
        qputenv("GSETTINGS_BACKEND", "keyfile");
        qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
    }
    static bool set(const QString& value)
    {
        QProcess p;
        p.start("gsettings", {"set", "org.gnome.desktop.interface", "color-scheme", value});
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

private:
    QTemporaryDir m_dir;
};

// The processes this program has started and that still run.
QStringList children()
{
    QStringList out;
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f("/proc/self/task/" + task + "/children");
        if (f.open(QIODevice::ReadOnly))
            out += QString::fromLatin1(f.readAll()).split(' ', Qt::SkipEmptyParts);
    }
    return out;
}

} // namespace

TEST(DesktopColorScheme, PortalValuesAndTheirChangesLive)
{
    for (bool hasReadOne : {true, false}) {
        SCOPED_TRACE(hasReadOne ? "ReadOne" : "Read only");
        FakeDesktopPortal portal(1, hasReadOne);
        ASSERT_TRUE(portal.publish());
        DesktopColorScheme source;
        Recorder r(source);
        source.start();
        EXPECT_TRUE(r.waitFor(Scheme::dark));
        EXPECT_EQ(source.scheme(), Scheme::dark);

        portal.setColorScheme(2);
        EXPECT_TRUE(r.waitFor(Scheme::light));
        // Other settings and other namespaces change nothing.
        emit portal.SettingChanged("org.freedesktop.appearance", "accent-color", QDBusVariant(1u));
        emit portal.SettingChanged("org.gnome.desktop.interface", "color-scheme", QDBusVariant(1u));
        testutil::spin(200);
        EXPECT_EQ(source.scheme(), Scheme::light);
        portal.setColorScheme(0);
        EXPECT_TRUE(r.waitFor(Scheme::noPreference));
        portal.setColorScheme(7); // unknown values state no preference either
        portal.setColorScheme(1);
        EXPECT_TRUE(r.waitFor(Scheme::dark));
        EXPECT_EQ(r.seen, (std::vector<Scheme>{Scheme::dark, Scheme::light, Scheme::noPreference,
                                               Scheme::dark}));
    }
}

TEST(DesktopColorScheme, WithoutAPortalGnomesKeyIsReadAndFollowedInProcess)
{
    PrivateSettings settings;
    ASSERT_TRUE(PrivateSettings::set("prefer-dark"));
    DesktopColorScheme source;
    Recorder r(source);
    source.start();
    EXPECT_TRUE(r.waitFor(Scheme::dark));
    EXPECT_EQ(children(), QStringList{});

    // Changes by another program arrive, each once.
    for (auto [value, scheme] : {std::pair{"prefer-light", Scheme::light},
                                 std::pair{"default", Scheme::noPreference},
                                 std::pair{"prefer-dark", Scheme::dark}}) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(PrivateSettings::set(value));
        EXPECT_TRUE(r.waitFor(scheme));
    }
    EXPECT_EQ(r.seen, (std::vector<Scheme>{Scheme::dark, Scheme::light, Scheme::noPreference,
                                           Scheme::dark}));
    EXPECT_EQ(children(), QStringList{});
}

// Runs with no settings schema installed at all.
TEST(DesktopColorScheme, NoSourceAtAllStaysWithoutPreferenceAndSaysSo)
{
    QStringList log;
    setLogSink([&](const QString& line) { log << line; });
    DesktopColorScheme source;
    Recorder r(source);
    source.start();
    EXPECT_TRUE(testutil::waitUntil([&] { return !log.isEmpty(); }));
    setLogSink({});
    EXPECT_EQ(log, QStringList{"DesktopColorScheme: No desktop colour scheme available"});
    EXPECT_TRUE(r.seen.empty());
    EXPECT_EQ(source.scheme(), Scheme::noPreference);
}

TEST(DesktopColorScheme, ValueTables)
{
    EXPECT_EQ(DesktopColorScheme::fromPortalValue(0), Scheme::noPreference);
    EXPECT_EQ(DesktopColorScheme::fromPortalValue(1), Scheme::dark);
    EXPECT_EQ(DesktopColorScheme::fromPortalValue(2), Scheme::light);
    EXPECT_EQ(DesktopColorScheme::fromPortalValue(3), Scheme::noPreference);
    EXPECT_EQ(DesktopColorScheme::fromGnomeValue("prefer-dark"), Scheme::dark);
    EXPECT_EQ(DesktopColorScheme::fromGnomeValue("prefer-light"), Scheme::light);
    EXPECT_EQ(DesktopColorScheme::fromGnomeValue("default"), Scheme::noPreference);
    EXPECT_EQ(DesktopColorScheme::fromGnomeValue("prefer-darkish"), Scheme::noPreference);
    EXPECT_EQ(DesktopColorScheme::fromGnomeValue("'prefer-dark'"), Scheme::noPreference);
}
