// The Debian packages of the program and the server, made from the build's install rules and
// unpacked into a scratch root: what they hold, that their programs run from there, and that
// the desktop entry and the AppStream metainfo pass their validators. Then installed for real
// into a throwaway copy of this machine's root (tests/support/with-overlay-root), removed and
// purged: the maintainer scripts, the dependencies and what purge leaves behind.
#include "support/TestUtil.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The throwaway root: an overlay of this machine's root whose changes are kept in `dir`/upper.
class OverlayRoot {
public:
    explicit OverlayRoot(QString dir) : m_dir(std::move(dir)) {}

    Outcome run(const QStringList& command) const
    {
        return ::run(testutil::sourceDir() + "/tests/support/with-overlay-root", QStringList{m_dir} + command, 120000);
    }
    // The changes to the machine's root, each a path under / with what it is: "new" (not in
    // the machine's root), "changed" (a file of it changed) or "deleted" (a whiteout). Folders
    // of the machine's own root that were only copied up are left out.
    QMap<QString, QString> changes(const QStringList& ignored) const
    {
        QMap<QString, QString> out;
        const QString upper = m_dir + "/upper";
        QDirIterator it(upper, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next().mid(upper.size());
            bool skip = false;
            for (const QString& prefix : ignored)
                skip = skip || path == prefix || path.startsWith(prefix + "/");
            if (skip)
                continue;
            struct stat st {};
            if (::lstat(QFile::encodeName(upper + path).constData(), &st) != 0)
                continue;
            const bool onHost = QFileInfo::exists(path) || QFileInfo(path).isSymLink();
            if (S_ISCHR(st.st_mode) && st.st_rdev == 0)
                out[path] = "deleted";
            else if (!onHost)
                out[path] = "new";
            else if (!S_ISDIR(st.st_mode))
                out[path] = "changed";
        }
        return out;
    }

private:
    QString m_dir;
};

QString describe(const QMap<QString, QString>& changes)
{
    QString text;
    for (auto it = changes.begin(); it != changes.end(); ++it)
        text += it.value() + " " + it.key() + "\n";
    return text;
}

TEST_F(Packages, InstallRemoveAndPurgeLeaveNothingBehind)
{
    ASSERT_NE(work, nullptr);
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    for (const QString& name : debs.keys()) {
        if (run("dpkg-query", {"-W", "-f=${Status}", name}).out.contains("installed"))
            GTEST_SKIP() << name.toStdString() << " is installed on this machine";
    }
    const OverlayRoot root(work->path() + "/overlay");
    // The packages reach the copy through its /tmp, which is left out of every comparison.
    const QString inRoot = "/tmp/brelvo-packages";
    ASSERT_TRUE(QDir().mkpath(work->path() + "/overlay/upper" + inRoot));
    QStringList debsInRoot;
    for (const QString& deb : debs) {
        const QString to = inRoot + "/" + QFileInfo(deb).fileName();
        ASSERT_TRUE(QFile::copy(deb, work->path() + "/overlay/upper" + to));
        debsInRoot << to;
    }
    // What dpkg, adduser and the shells keep of their work; the system user stays on purge.
    const QStringList bookkeeping{
        "/tmp", "/var/lib/dpkg", "/var/log", "/var/cache/debconf", "/etc/passwd", "/etc/passwd-", "/etc/group",
        "/etc/group-", "/etc/shadow", "/etc/shadow-", "/etc/gshadow", "/etc/gshadow-", "/etc/.pwd.lock", "/etc/subuid",
        "/etc/subgid", "/root",
        // caches the triggers of man-db, desktop-file-utils and GTK rebuild
        "/var/cache/man", "/usr/share/applications/mimeinfo.cache", "/usr/share/icons/hicolor/icon-theme.cache"};
    const Outcome installed = root.run(QStringList{"dpkg", "-i"} + debsInRoot);
    ASSERT_EQ(installed.code, 0) << installed.out.toStdString();
    // Every file the packages list is in place, and nothing else beside the system user.
    QSet<QString> listed;
    for (const QString& name : debs.keys()) {
        const Outcome list = root.run({"dpkg-query", "-L", name});
        ASSERT_EQ(list.code, 0) << list.out.toStdString();
        for (const QString& path : list.out.split('\n', Qt::SkipEmptyParts))
            listed << path;
    }
    QStringList files;
    for (const QString& path : listed) {
        if (!QFileInfo(work->path() + "/overlay/upper" + path).isDir())
            files << path;
    }
    ASSERT_TRUE(files.contains("/usr/bin/brelvo") && files.contains("/usr/bin/brelvo-cloud"));
    QMap<QString, QString> afterInstall = root.changes(bookkeeping);
    for (const QString& file : files)
        EXPECT_EQ(afterInstall.value(file), "new") << file.toStdString();
    for (const QString& path : listed)
        afterInstall.remove(path);
    // The links an enable of the unit would make, recorded for purge to remove.
    EXPECT_EQ(afterInstall.take("/var/lib/systemd/deb-systemd-helper-enabled/brelvo-cloud.service.dsh-also"), "new");
    EXPECT_TRUE(afterInstall.isEmpty()) << describe(afterInstall).toStdString();
    EXPECT_EQ(root.run({"getent", "passwd", "brelvo-cloud"}).code, 0);
    const Outcome version = root.run({"/usr/bin/brelvo-cloud", "--version"});
    EXPECT_EQ(version.out, "brelvo-cloud " BRELVO_VERSION "\n") << version.out.toStdString();

    // The administrator enables the server, which then makes its state folder and signing key.
    const Outcome enabled = root.run({"systemctl", "enable", "brelvo-cloud.service"});
    ASSERT_EQ(enabled.code, 0) << enabled.out.toStdString();
    const QString enableLink = "/etc/systemd/system/multi-user.target.wants/brelvo-cloud.service";
    EXPECT_TRUE(root.changes(bookkeeping).contains(enableLink)) << describe(root.changes(bookkeeping)).toStdString();
    const Outcome state = root.run({"sh", "-c",
                                    "install -d -o brelvo-cloud -m 700 /var/lib/brelvo-cloud && "
                                    "echo key > /var/lib/brelvo-cloud/issuer.key"});
    ASSERT_EQ(state.code, 0) << state.out.toStdString();

    // Removed: the files go, the state stays (and the unit's links are masked, not dangling).
    const Outcome removed = root.run(QStringList{"dpkg", "--remove"} + debs.keys());
    ASSERT_EQ(removed.code, 0) << removed.out.toStdString();
    const QMap<QString, QString> afterRemove = root.changes(bookkeeping);
    for (const QString& file : files)
        EXPECT_FALSE(afterRemove.contains(file)) << file.toStdString();
    EXPECT_TRUE(afterRemove.contains("/var/lib/brelvo-cloud/issuer.key")) << describe(afterRemove).toStdString();

    // Purged: nothing the packages or their server made is left.
    const Outcome purged = root.run(QStringList{"dpkg", "--purge"} + debs.keys());
    ASSERT_EQ(purged.code, 0) << purged.out.toStdString();
    const QMap<QString, QString> afterPurge = root.changes(bookkeeping);
    EXPECT_TRUE(afterPurge.isEmpty()) << describe(afterPurge).toStdString();
    EXPECT_NE(root.run({"dpkg-query", "-W", "brelvo"}).code, 0);
}

} // namespace
