// The Debian packages of the program and the server, made from the build's install rules and
// unpacked into a scratch root: what they hold, that their programs run from there, and that
// the desktop entry and the AppStream metainfo pass their validators.
#include "support/TestUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct Outcome {
    int code = -1;
    QString out;
};

Outcome run(const QString& program, const QStringList& args, int timeoutMs = 60000)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return {-1, QStringLiteral("timed out: ") + program};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromLocal8Bit(p.readAll())};
}

QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class Packages : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        work = new QTemporaryDir;
        const Outcome made = run(qEnvironmentVariable("BRELVO_CPACK"),
                             {"-G", "DEB", "--config", testutil::buildDir() + "/CPackConfig.cmake", "-B", work->path() + "/out"},
                             240000);
        ASSERT_EQ(made.code, 0) << made.out.toStdString();
        for (const QString& name : {QStringLiteral("brelvo"), QStringLiteral("brelvo-cloud")}) {
            const QStringList found = QDir(work->path() + "/out").entryList({name + "_*.deb"}, QDir::Files);
            ASSERT_EQ(found.size(), 1) << name.toStdString() << ": " << made.out.toStdString();
            debs[name] = work->path() + "/out/" + found.first();
            const Outcome unpacked = run("dpkg-deb", {"-x", debs[name], work->path() + "/root"});
            ASSERT_EQ(unpacked.code, 0) << unpacked.out.toStdString();
            const Outcome control = run("dpkg-deb", {"-e", debs[name], work->path() + "/control-" + name});
            ASSERT_EQ(control.code, 0) << control.out.toStdString();
        }
    }
    static void TearDownTestSuite()
    {
        delete work;
        work = nullptr;
    }
    static QString root(const QString& path = {}) { return work->path() + "/root" + path; }
    static QString field(const QString& name, const QString& key)
    {
        return run("dpkg-deb", {"-f", debs[name], key}).out.trimmed();
    }

    static inline QTemporaryDir* work = nullptr;
    static inline QMap<QString, QString> debs;
};

TEST_F(Packages, TheirProgramsRunFromTheScratchRoot)
{
    ASSERT_NE(work, nullptr);
    const struct {
        QString program;
        QString said;
    } programs[] = {
        {"/usr/bin/brelvo", "brelvo " BRELVO_VERSION "\n"},
        {"/usr/bin/brelvo-cloud", "brelvo-cloud " BRELVO_VERSION "\n"},
    };
    for (const auto& p : programs) {
        // Without a display or a session bus: the version is all it needs.
        QProcess proc;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        proc.setProcessEnvironment(env);
        proc.start(root(p.program), {"--version"});
        ASSERT_TRUE(proc.waitForFinished(20000)) << p.program.toStdString();
        EXPECT_EQ(proc.exitCode(), 0) << p.program.toStdString();
        EXPECT_EQ(QString::fromLocal8Bit(proc.readAllStandardOutput()), p.said);
    }
}

TEST_F(Packages, TheProgramComesWithItsDesktopEntryIconAndMetainfo)
{
    ASSERT_NE(work, nullptr);
    const QString desktop = root("/usr/share/applications/brelvo.desktop");
    const QString entry = readText(desktop);
    EXPECT_TRUE(entry.contains("\nExec=brelvo %u\n")) << entry.toStdString();
    EXPECT_TRUE(entry.contains("\nMimeType=x-scheme-handler/brelvo;\n")) << entry.toStdString();
    EXPECT_TRUE(entry.contains("\nIcon=brelvo\n")) << entry.toStdString();
    const Outcome desktopCheck = run("desktop-file-validate", {desktop});
    EXPECT_EQ(desktopCheck.code, 0) << desktopCheck.out.toStdString();
    EXPECT_EQ(desktopCheck.out, QString()) << desktopCheck.out.toStdString();

    const QString metainfo = root("/usr/share/metainfo/org.brelvo.Brelvo.metainfo.xml");
    EXPECT_TRUE(readText(metainfo).contains("<release version=\"" BRELVO_VERSION "\""));
    const Outcome metainfoCheck = run("appstreamcli", {"validate", "--no-net", metainfo});
    EXPECT_EQ(metainfoCheck.code, 0) << metainfoCheck.out.toStdString();

    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const QImage icon(root(QStringLiteral("/usr/share/icons/hicolor/%1x%1/apps/brelvo.png").arg(size)));
        EXPECT_EQ(icon.size(), QSize(size, size)) << size;
        // Drawn: the corner is clear and the middle is not.
        EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << size;
        EXPECT_GT(qAlpha(icon.pixel(size / 2, size / 2)), 200) << size;
    }
    EXPECT_TRUE(readText(root("/usr/share/icons/hicolor/scalable/apps/brelvo.svg")).startsWith("<svg"));

    // The links and the browser sign-in need xdg-utils.
    EXPECT_TRUE(field("brelvo", "Depends").contains("xdg-utils")) << field("brelvo", "Depends").toStdString();
    EXPECT_EQ(field("brelvo", "Version"), BRELVO_VERSION);
}

TEST_F(Packages, TheServerComesWithItsUnitUserAndExampleConfiguration)
{
    ASSERT_NE(work, nullptr);
    const QString unit = readText(root("/usr/lib/systemd/system/brelvo-cloud.service"));
    EXPECT_TRUE(unit.contains("\nExecStart=/usr/bin/brelvo-cloud --config /etc/brelvo-cloud/config.json\n")) << unit.toStdString();
    EXPECT_TRUE(unit.contains("\nUser=brelvo-cloud\n"));
    EXPECT_TRUE(readText(root("/usr/lib/sysusers.d/brelvo-cloud.conf")).contains("\nu brelvo-cloud "));
    EXPECT_TRUE(readText(root("/usr/share/doc/brelvo-cloud/examples/config.json")).contains("\"database\""));

    // The user is made when the package is configured.
    const QString postinst = work->path() + "/control-brelvo-cloud/postinst";
    EXPECT_TRUE(QFileInfo(postinst).isExecutable());
    EXPECT_TRUE(readText(postinst).contains("adduser --system --group"));
    EXPECT_TRUE(field("brelvo-cloud", "Depends").contains("adduser"));
    const Outcome syntax = run("sh", {"-n", postinst});
    EXPECT_EQ(syntax.code, 0) << syntax.out.toStdString();
}

} // namespace
