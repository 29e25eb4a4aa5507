// The desktop's colour scheme from a fake portal on a private session bus, and from a stand-in
// gsettings program when no portal answers.
#include "platform/desktop/DesktopColorScheme.h"
#include "platform/log/Log.h"
#include "support/FakeDesktopPortal.h"
#include "support/TestUtil.h"

#include <QFile>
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

// A gsettings stand-in first on PATH for the lifetime of the object.
class FakeGsettings {
public:
    explicit FakeGsettings(const QByteArray& script) : m_oldPath(qgetenv("PATH"))
    {
        QFile f(m_dir.filePath("gsettings"));
        f.open(QIODevice::WriteOnly);
        f.write("#!/bin/sh\n" + script);
        f.close();
        f.setPermissions(f.permissions() | QFile::ExeOwner);
        qputenv("PATH", m_dir.path().toLocal8Bit() + ":" + m_oldPath);
    }
    ~FakeGsettings() { qputenv("PATH", m_oldPath); }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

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

TEST(DesktopColorScheme, WithoutAPortalGnomesKeyIsReadAndMonitored)
{
    FakeGsettings gsettings(
        "case \"$1 $2 $3\" in\n"
        "'get org.gnome.desktop.interface color-scheme') echo \"'prefer-dark'\" ;;\n"
        "'monitor org.gnome.desktop.interface color-scheme')\n"
        "  sleep 0.3; echo \"color-scheme: 'prefer-light'\"; exec sleep 30 ;;\n"
        "*) exit 1 ;;\n"
        "esac\n");
    DesktopColorScheme source;
    Recorder r(source);
    source.start();
    EXPECT_TRUE(r.waitFor(Scheme::dark));
    EXPECT_TRUE(r.waitFor(Scheme::light));
}

TEST(DesktopColorScheme, NoSourceAtAllStaysWithoutPreferenceAndSaysSo)
{
    QStringList log;
    setLogSink([&](const QString& line) { log << line; });
    FakeGsettings gsettings("echo 'No such schema' >&2; exit 1\n");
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
    EXPECT_EQ(DesktopColorScheme::fromGnomeValue("'prefer-dark'\n"), Scheme::dark);
    EXPECT_EQ(DesktopColorScheme::fromGnomeValue("color-scheme: 'prefer-light'"), Scheme::light);
    EXPECT_EQ(DesktopColorScheme::fromGnomeValue("'default'"), Scheme::noPreference);
    EXPECT_EQ(DesktopColorScheme::fromGnomeValue("'prefer-darkish'"), Scheme::noPreference);
}
