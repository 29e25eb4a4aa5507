// The autostart entry: Exec quoting by the Desktop Entry rules, rewriting only what differs,
// an entry the user turned off (Hidden=true) left alone unless the user turns it on again, and
// failures logged.
#include "platform/desktop/LoginItem.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QFile>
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
