// scripts/run's way of starting the program, as the README advises it without a display:
// `xvfb-run -a scripts/run` on a terminal. Ctrl+C there reaches the program alone, which runs
// its termination sequence and exits 0 while the X server is still up. And the brelvo:// links
// it registers: a desktop entry of its own id, which never shadows the package's.
#include "app/AppProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Runs scripts/lib.sh's run_program under xvfb-run inside script(1) so that it has a terminal. It
// waits for the ready line, sends Ctrl+C, then checks the exit code, the shutdown log and the
// cloud folder.
TEST(RunScript, CtrlCUnderXvfbRunEndsTheProgramCleanly)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without these variables, xvfb-run's server is the only display the program can reach, so a
    // pass cannot come from the test's own X server or a Wayland session.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM"})
        env.remove(name);
    env.insert("XDG_CONFIG_HOME", root.path() + "/config");
    env.insert("XDG_DATA_HOME", root.path() + "/data");
    env.insert("XDG_RUNTIME_DIR", root.path());
    env.insert("BRELVO_CLOUD_DATABASE", root.path() + "/data/brelvo/cloud.sqlite");
    // The program's path reaches the quoted shell command through the environment, so nothing in
    // it needs escaping inside the single quotes.
    env.insert("BRELVO_TEST_PROGRAM", AppProcess::programPath());
    // script(1) runs its -c command with $SHELL, so this keeps the user's login shell and its
    // startup files out of the run.
    env.insert("SHELL", "/bin/sh");
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    // script(1) gives it a terminal; writing ^C there is pressing Ctrl+C.
    p.start("script", {"-qefc",
                       "xvfb-run -a bash -c 'source \"$BRELVO_SOURCE_DIR/scripts/lib.sh\" && run_program \"$BRELVO_TEST_PROGRAM\"'",
                       "/dev/null"});
    ASSERT_TRUE(p.waitForStarted());
    QString out;
    QElapsedTimer clock;
    clock.start();
    // Output arrives in arbitrary chunks, so it is accumulated and searched whole until the ready
    // line appears, the process ends or 30 s pass.
    while (!out.contains("BrelvoApp: Ready") && p.state() == QProcess::Running && clock.elapsed() < 30000) {
        p.waitForReadyRead(200);
        out += QString::fromLocal8Bit(p.readAll());
    }
    ASSERT_TRUE(out.contains("BrelvoApp: Ready")) << out.toStdString();
    // Byte 0x03 is the terminal's interrupt character; the pseudo-terminal turns it into SIGINT
    // for its foreground process group.
    p.write("\x03");
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        FAIL() << "still running after Ctrl+C:\n" << (out + QString::fromLocal8Bit(p.readAll())).toStdString();
    }
    out += QString::fromLocal8Bit(p.readAll());
    // script's -e flag returns the child's exit status, so 0 here is what the program returned
    // through xvfb-run and bash.
    EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("AppDelegate: LAN services stopped")) << out.toStdString();
    // A complaint about the X11 connection would mean the display vanished before the program
    // finished its termination sequence.
    EXPECT_FALSE(out.contains("X11 connection")) << out.toStdString();
    // The embedded cloud was closed: no journal left beside it.
    const QStringList left = QDir(root.path() + "/data/brelvo").entryList({"*-journal", "*-wal"}, QDir::Files);
    EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
}

// A missing file gives an empty array, so the checks below fail and print an empty entry.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(RunScript, LinksOpenTheBuildThroughADesktopEntryOfItsOwnId)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString apps = root.path() + "/data/applications";
    ASSERT_TRUE(QDir().mkpath(apps));
    // The space in "build run" checks that the Exec line quotes the path.
    const QString program = root.path() + "/build run/src/app/brelvo";
    const QByteArray exec = "Exec=\"" + program.toUtf8() + "\" %u";
    // kept is whether brelvo.desktop must survive: an entry running this very build is removed,
    // while one with another Exec stays.
    const struct {
        const char* what;
        QByteArray packageIdEntry; // brelvo.desktop in the user's folder beforehand
        bool kept;
    } cases[] = {
        {"none", {}, false},
        {"an older scripts/run's entry for this build",
         "[Desktop Entry]\nType=Application\nName=Brelvo\n" + exec + "\n", false},
        {"the user's own entry", "[Desktop Entry]\nType=Application\nName=Brelvo\nExec=/opt/brelvo/brelvo %u\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one folder, so the previous case's file is cleared first.
        QFile::remove(apps + "/brelvo.desktop");
        if (!c.packageIdEntry.isEmpty()) {
            QFile f(apps + "/brelvo.desktop");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.packageIdEntry);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", root.path());
        env.insert("XDG_DATA_HOME", root.path() + "/data");
        env.insert("XDG_CONFIG_HOME", root.path() + "/config");
        // A folder that does not exist hides the system's installed entries, so only files this
        // test controls can answer xdg-mime.
        env.insert("XDG_DATA_DIRS", root.path() + "/none");
        env.insert("BRELVO_TEST_PROGRAM", program);
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("bash",
                {"-c", "source \"$BRELVO_SOURCE_DIR/scripts/lib.sh\" && register_links \"$BRELVO_TEST_PROGRAM\" && "
                       "xdg-mime query default x-scheme-handler/brelvo"});
        ASSERT_TRUE(p.waitForFinished(30000));
        const QString out = QString::fromLocal8Bit(p.readAll());
        EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
        // The exact match also rules out extra output such as warnings from register_links.
        EXPECT_EQ(out, "brelvo-dev.desktop\n");

        const QByteArray entry = readAll(apps + "/brelvo-dev.desktop");
        EXPECT_TRUE(entry.contains("\n" + exec + "\n")) << entry.toStdString();
        EXPECT_TRUE(entry.contains("\nName=Brelvo (development build)\n")) << entry.toStdString();
        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start("desktop-file-validate", {apps + "/brelvo-dev.desktop"});
        ASSERT_TRUE(validate.waitForFinished(30000));
        EXPECT_EQ(validate.exitCode(), 0);
        // desktop-file-validate can print warnings and still exit 0, so its output must be empty
        // too.
        EXPECT_EQ(validate.readAll(), QByteArray());
        EXPECT_EQ(QFile::exists(apps + "/brelvo.desktop"), c.kept);
    }
}

} // namespace
