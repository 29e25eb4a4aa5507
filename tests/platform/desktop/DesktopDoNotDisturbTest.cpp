// GNOME's banners switch read and followed in this process, with the settings kept in a
// private key file for the whole test program (the gsettings tool started from here writes
// the same file). The second run sees no settings schema at all.
#include "platform/desktop/DesktopDoNotDisturb.h"
#include "support/TestUtil.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Made before the first settings object of the program: GLib keeps its first backend.
class PrivateSettings {
public:
    static PrivateSettings& get()
    {
        static PrivateSettings settings;
        return settings;
    }
    static bool setBanners(bool on)
    {
        get();
        QProcess p;
        p.start("gsettings", {"set", GnomeBannersDoNotDisturb::kSchema, GnomeBannersDoNotDisturb::kKey,
                              on ? "true" : "false"});
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

private:
    PrivateSettings()
    {
        qputenv("GSETTINGS_BACKEND", "keyfile");
        qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
    }
    QTemporaryDir m_dir;
};

// Counts what the source reports.
struct Changes {
    explicit Changes(DoNotDisturbSource& source)
    {
        QObject::connect(&source, &DoNotDisturbSource::changed, [this](bool) { ++count; });
    }
    int count = 0;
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

TEST(GnomeBannersDoNotDisturb, ReadsAndFollowsTheBannersSwitchInProcess)
{
    ASSERT_TRUE(PrivateSettings::setBanners(false));
    GnomeBannersDoNotDisturb source;
    Changes changed(source);
    source.refresh();
    // The answer comes after the call, never inside it.
    EXPECT_FALSE(source.isActive());
    EXPECT_EQ(changed.count, 0);
    ASSERT_TRUE(testutil::waitUntil([&] { return source.isActive(); }));
    EXPECT_EQ(source.schema(), GnomeBannersDoNotDisturb::Schema::present);
    EXPECT_EQ(children(), QStringList{});

    // Changes by another program arrive without a refresh, each once; further refreshes
    // change nothing.
    for (bool banners : {true, false, true}) {
        SCOPED_TRACE(banners);
        ASSERT_TRUE(PrivateSettings::setBanners(banners));
        EXPECT_TRUE(testutil::waitUntil([&] { return source.isActive() == !banners; }));
        source.refresh();
    }
    testutil::spin(200);
    EXPECT_FALSE(source.isActive());
    EXPECT_EQ(changed.count, 4);
    EXPECT_EQ(children(), QStringList{});
}

// Runs with no settings schema installed at all.
TEST(GnomeBannersDoNotDisturb, NoSchemaStaysOffAndIsNotAskedAgain)
{
    GnomeBannersDoNotDisturb source;
    Changes changed(source);
    source.refresh();
    ASSERT_TRUE(testutil::waitUntil([&] { return source.schema() == GnomeBannersDoNotDisturb::Schema::absent; }));
    source.refresh();
    testutil::spin(100);
    EXPECT_FALSE(source.isActive());
    EXPECT_EQ(changed.count, 0);
    EXPECT_EQ(children(), QStringList{});
}

} // namespace
