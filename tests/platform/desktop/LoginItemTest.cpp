// The autostart entry: Exec quoting by the Desktop Entry rules, rewriting only what differs,
// an entry the user turned off (Hidden=true) left alone unless the user turns it on again, an
// installed program's entry left alone by a build of the program, the profile's config home in
// the command, and failures logged.
#include "platform/desktop/LoginItem.h"
#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

TEST(LoginItem, ExecArgumentsAreQuotedAndEscapedOnlyWhenTheyNeedIt)
{
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {"/usr/bin/brelvo", "/usr/bin/brelvo"},
        {"/home/a b/brelvo", "\"/home/a b/brelvo\""},
        {"/opt/50%/brelvo", "/opt/50%%/brelvo"},
        // Inside quotes ", `, $ and \ take a backslash; the file's own escape then doubles
        // every backslash.
        {"/x/a$b", "\"/x/a\\\\$b\""},
        {"/x/a\"b", "\"/x/a\\\\\"b\""},
        {"/x/a\\b", "\"/x/a\\\\\\\\b\""},
        {"/x/a`b", "\"/x/a\\\\`b\""},
        {"/x/it's", "\"/x/it's\""},
        {"/x/a;b&c", "\"/x/a;b&c\""},
        {"/x/line\nbreak", "\"/x/line\\nbreak\""},
        {"", "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginItem::execArgument(c.in), c.out) << c.in.toStdString();
    EXPECT_EQ(LoginItem::execLine({"/a b/brelvo", "--x"}), "\"/a b/brelvo\" --x");
}

TEST(LoginItem, ExecLinesReadBackAsTheArgumentsWritten)
{
    const QStringList commands[] = {
        {"/usr/bin/brelvo"},
        {"/home/a b/brelvo", "--x"},
        {"env", "XDG_CONFIG_HOME=/home/k/.config-work", "/opt/50%/brelvo"},
        {"/x/a$b\"c`d\\e", "it's", "line\nbreak", "tab\there", ""},
    };
    for (const QStringList& c : commands)
        EXPECT_EQ(LoginItem::parseExecLine(LoginItem::execLine(c)), c) << LoginItem::execLine(c).toStdString();

    // As other programs write them: field codes dropped, the file's \s escape, tabs between.
    const struct {
        QString exec;
        QStringList args;
    } read[] = {
        {"brelvo %u", {"brelvo"}},
        {"\"/opt/my\\sapps/brelvo\"\t--min %U", {"/opt/my apps/brelvo", "--min"}},
        {"\"/a b/brelvo\" 100%% --x=%f", {"/a b/brelvo", "100%", "--x="}},
        {"", {}},
    };
    for (const auto& r : read)
        EXPECT_EQ(LoginItem::parseExecLine(r.exec), r.args) << r.exec.toStdString();

    const struct {
        QStringList command;
        QString program;
    } programs[] = {
        {{"/usr/bin/brelvo", "--x"}, "/usr/bin/brelvo"},
        {{"env", "XDG_CONFIG_HOME=/c", "A=b", "/usr/bin/brelvo"}, "/usr/bin/brelvo"},
        {{"/usr/bin/env", "XDG_CONFIG_HOME=/c", "brelvo"}, "brelvo"},
        {{"env"}, ""},
        {{}, ""},
    };
    for (const auto& p : programs)
        EXPECT_EQ(LoginItem::commandProgram(p.command), p.program) << p.command.join(' ').toStdString();
}

TEST(LoginItem, TheProfilesOwnConfigHomeGoesIntoTheCommand)
{
    const QByteArray old = qgetenv("XDG_CONFIG_HOME");
    const QString self = QCoreApplication::applicationFilePath();
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(LoginItem::defaultCommand(), QStringList{self});
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(QDir::homePath() + "/.config/"));
    EXPECT_EQ(LoginItem::defaultCommand(), QStringList{self});
    qputenv("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(LoginItem::defaultCommand(), QStringList{self});
    qputenv("XDG_CONFIG_HOME", "/srv/profiles/work config");
    EXPECT_EQ(LoginItem::defaultCommand(), (QStringList{"env", "XDG_CONFIG_HOME=/srv/profiles/work config", self}));
    qputenv("XDG_CONFIG_HOME", old);
}

TEST(LoginItem, ABuildOfTheProgramNeverReplacesAnInstalledProgramsEntry)
{
    QTemporaryDir dir;
    const auto makeProgram = [&](const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        writeAll(path, "#!/bin/sh\n");
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    };
    const QString installed = dir.path() + "/usr/bin/brelvo";
    const QString build = dir.path() + "/checkout/build/src/app/brelvo";
    const QString otherBuild = dir.path() + "/old/build-run/src/app/brelvo";
    makeProgram(installed);
    makeProgram(build);
    makeProgram(otherBuild);
    writeAll(dir.path() + "/checkout/build/CMakeCache.txt", "");
    writeAll(dir.path() + "/old/build-run/CMakeCache.txt", "");
    EXPECT_TRUE(LoginItem::isBuildFolderProgram(build));
    EXPECT_TRUE(LoginItem::isBuildFolderProgram(otherBuild));
    EXPECT_FALSE(LoginItem::isBuildFolderProgram(installed));

    const QString autostart = dir.path() + "/autostart";
    LoginItem fromBuild(autostart, {"env", "XDG_CONFIG_HOME=/p", build});
    LoginItem fromInstalled(autostart, {installed});
    LoginItem fromOtherBuild(autostart, {otherBuild});
    QDir().mkpath(autostart);
    const QByteArray installedEntry = fromInstalled.contents().toUtf8();

    // The installed program's entry stays as it is.
    writeAll(fromBuild.filePath(), installedEntry);
    ASSERT_TRUE(fromBuild.registerItem());
    EXPECT_EQ(readAll(fromBuild.filePath()), installedEntry);
    // Turned on again from the build: on, and still the installed program.
    writeAll(fromBuild.filePath(), "[Desktop Entry]\nExec=" + installed.toUtf8() + " %u\nHidden=true\n");
    ASSERT_TRUE(fromBuild.registerItem(LoginItem::HiddenEntry::replace));
    EXPECT_EQ(readAll(fromBuild.filePath()), installedEntry);

    const struct {
        const char* what;
        QByteArray entry;
    } replaced[] = {
        {"another build", fromOtherBuild.contents().toUtf8()},
        {"an installed program that is gone", "[Desktop Entry]\nExec=" + dir.path().toUtf8() + "/gone/brelvo\n"},
        {"no command", "[Desktop Entry]\nName=Brelvo\n"},
    };
    for (const auto& r : replaced) {
        writeAll(fromBuild.filePath(), r.entry);
        ASSERT_TRUE(fromBuild.registerItem());
        EXPECT_EQ(readAll(fromBuild.filePath()), fromBuild.contents().toUtf8()) << r.what;
    }
    // The installed program takes over a build's entry.
    ASSERT_TRUE(fromInstalled.registerItem());
    EXPECT_EQ(readAll(fromInstalled.filePath()), installedEntry);
}

TEST(LoginItem, RegisterWritesTheEntryAndUnregisterRemovesIt)
{
    QTemporaryDir dir;
    LoginItem item(dir.path() + "/autostart", {"/opt/my apps/brelvo"});
    EXPECT_FALSE(item.isHidden());
    ASSERT_TRUE(item.registerItem());
    const QByteArray entry = readAll(item.filePath());
    EXPECT_EQ(entry, item.contents().toUtf8());
    EXPECT_TRUE(entry.contains("\nExec=\"/opt/my apps/brelvo\"\n"));
    EXPECT_TRUE(entry.contains("\nType=Application\n"));
    // Skipped by the session once the program is gone (a purged package).
    EXPECT_TRUE(entry.contains("\nTryExec=/opt/my apps/brelvo\n"));
    EXPECT_TRUE(LoginItem(dir.path(), {"env", "XDG_CONFIG_HOME=/p", "/usr/bin/brelvo"})
                    .contents()
                    .contains("\nTryExec=/usr/bin/brelvo\n"));
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start("desktop-file-validate", {item.filePath()});
    ASSERT_TRUE(validate.waitForFinished(30000));
    EXPECT_EQ(validate.exitCode(), 0);
    EXPECT_EQ(validate.readAll(), QByteArray());

    // A changed entry (an older path) is brought up to date.
    writeAll(item.filePath(), "[Desktop Entry]\nExec=/old/brelvo\n");
    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(readAll(item.filePath()), entry);

    ASSERT_TRUE(item.unregisterItem());
    EXPECT_FALSE(QFile::exists(item.filePath()));
    EXPECT_TRUE(item.unregisterItem()); // nothing left to remove
}

TEST(LoginItem, AnEntryTheUserHidIsKeptUnlessReplacedAndNeverRemoved)
{
    QTemporaryDir dir;
    LoginItem item(dir.path(), {"/usr/bin/brelvo"});
    const struct {
        QByteArray entry;
        bool hidden;
    } cases[] = {
        {"[Desktop Entry]\nExec=/old\nHidden=true\n", true},
        {"[Desktop Entry]\nExec=/old\nHidden = true\n", true},
        {"[Desktop Entry]\nHidden=false\n", false},
        // Only the main group counts.
        {"[Desktop Entry]\nExec=/old\n[Desktop Action x]\nHidden=true\n", false},
    };
    for (const auto& c : cases) {
        writeAll(item.filePath(), c.entry);
        EXPECT_EQ(item.isHidden(), c.hidden) << c.entry.toStdString();
        EXPECT_TRUE(item.registerItem());
        EXPECT_EQ(readAll(item.filePath()) == c.entry, c.hidden) << c.entry.toStdString();
        writeAll(item.filePath(), c.entry);
        EXPECT_TRUE(item.unregisterItem());
        EXPECT_EQ(QFile::exists(item.filePath()), c.hidden);
        // Turned on again by the user: the entry is ours once more.
        writeAll(item.filePath(), c.entry);
        EXPECT_TRUE(item.registerItem(LoginItem::HiddenEntry::replace));
        EXPECT_EQ(readAll(item.filePath()), item.contents().toUtf8());
        EXPECT_FALSE(item.isHidden());
    }
}

TEST(LoginItem, AFolderThatCannotBeMadeIsAFailure)
{
    QTemporaryDir dir;
    writeAll(dir.path() + "/file", "x");
    LoginItem item(dir.path() + "/file/autostart", {"/usr/bin/brelvo"});
    QStringList lines;
    setLogSink([&](const QString& line) { lines << line; });
    EXPECT_FALSE(item.registerItem());
    setLogSink({});
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("LoginItem: Could not write " + item.filePath() + ": ")) << lines[0].toStdString();
}

TEST(LoginItem, AnEntryThatCannotBeRemovedIsAFailureLoggedOnce)
{
    QTemporaryDir dir;
    LoginItem item(dir.path(), {"/usr/bin/brelvo"});
    // A folder in the entry's place cannot be removed as a file.
    ASSERT_TRUE(QDir().mkpath(item.filePath() + "/inside"));
    QStringList lines;
    setLogSink([&](const QString& line) { lines << line; });
    EXPECT_FALSE(item.unregisterItem());
    setLogSink({});
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("LoginItem: Could not remove " + item.filePath() + ": ")) << lines[0].toStdString();
}

} // namespace
