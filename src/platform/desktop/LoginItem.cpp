/*
 * Writes, reads and removes a desktop entry in an autostart directory so that the session runs a
 * given command at login. A command becomes an Exec line by quoting each argument and then
 * applying the string escapes. It is read back the other way: escapes undone, then quotes and
 * field codes parsed. registerItem rewrites the file only when its bytes would change and leaves
 * an entry the user hid in place. When the running program lies in a build tree, it keeps an
 * installed program's entry.
 */
#include "platform/desktop/LoginItem.h"

#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

const QString kFileName = QStringLiteral("brelvo.desktop");

// Characters that make an Exec argument need quotes in a desktop file.
bool isReserved(QChar c)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    return reserved.contains(c);
}

// A string value of a desktop file: backslash, newline, tab and carriage return escaped.
QString escapeValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (QChar c : value) {
        // Only these four are escaped; a space is written as it is, though unescapeValue also
        // reads \s.
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        default: out += c;
        }
    }
    return out;
}

// The value of a desktop file's string key with its escapes undone.
QString unescapeValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        // A lone backslash at the very end is kept as it is.
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        switch (value[++i].unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        // Any other escape yields the character after the backslash, so a doubled backslash gives
        // one.
        default: out += value[i];
        }
    }
    return out;
}

// The value of `key` in the main group of a desktop file's text; empty when absent.
QString mainGroupValue(const QString& text, const QString& key)
{
    bool inMain = false;
    // Lines before the first group header are outside the main group; the first matching key wins,
    // and keys in other groups are ignored.
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inMain = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // eq > 0 skips lines with no '=' and lines that start with one.
        if (inMain && eq > 0 && line.left(eq).trimmed() == key)
            return line.mid(eq + 1).trimmed();
    }
    return {};
}

} // namespace

LoginItem::LoginItem(QString dir, QStringList command) : m_dir(std::move(dir)), m_command(std::move(command)) {}

QString LoginItem::defaultDirectory()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored in favour of ~/.config.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/autostart");
}

QStringList LoginItem::defaultCommand()
{
    QStringList command{QCoreApplication::applicationFilePath()};
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // Only an absolute value other than the default is passed on through env, so the program
    // started at login uses the same configuration directory; cleanPath makes a trailing slash
    // compare equal.
    if (QDir::isAbsolutePath(config) && QDir::cleanPath(config) != QDir::cleanPath(QDir::homePath() + QStringLiteral("/.config")))
        command = QStringList{QStringLiteral("env"), QStringLiteral("XDG_CONFIG_HOME=") + config} + command;
    return command;
}

bool LoginItem::isBuildFolderProgram(const QString& program)
{
    const QFileInfo info(program);
    // canonicalFilePath resolves links but is empty for a file that does not exist; the absolute
    // path is used then.
    QString path = info.canonicalFilePath();
    if (path.isEmpty())
        path = info.absoluteFilePath();
    // Walks from the program's own directory up to the root, so a build tree at any depth above it
    // is found.
    for (QDir dir = QFileInfo(path).dir();; ) {
        if (dir.exists(QStringLiteral("CMakeCache.txt")))
            return true;
        if (dir.isRoot() || !dir.cdUp())
            return false;
    }
}

// Example: "/opt/my app/x" %u --min gives /opt/my app/x and --min, because %u alone makes no
// argument; a%fb gives ab.
QStringList LoginItem::parseExecLine(const QString& value)
{
    const QString exec = unescapeValue(value);
    QStringList args;
    QString arg;
    // An argument made of field codes alone (such as %u) is no argument.
    bool inArg = false, quoted = false, onlyFieldCodes = true;
    // Pushes the argument unless it is empty or held only field codes; an explicit "" is kept,
    // since the quote clears onlyFieldCodes.
    const auto finish = [&] {
        if (inArg && !onlyFieldCodes)
            args << arg;
        arg.clear();
        inArg = false;
        onlyFieldCodes = true;
    };
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (quoted) {
            if (c == QLatin1Char('"'))
                quoted = false;
            else if (c == QLatin1Char('\\') && i + 1 < exec.size())
                arg += exec[++i];
            else
                arg += c;
            continue;
        }
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            finish();
            continue;
        }
        inArg = true;
        // A % followed by any other character is a field code and is dropped, though the argument
        // still counts as started.
        if (c == QLatin1Char('%') && i + 1 < exec.size() && exec[i + 1] != QLatin1Char('%')) {
            ++i;
            continue;
        }
        onlyFieldCodes = false;
        if (c == QLatin1Char('"')) {
            quoted = true;
        } else {
            arg += c;
            if (c == QLatin1Char('%'))
                ++i; // "%%"
        }
    }
    finish();
    return args;
}

QString LoginItem::commandProgram(const QStringList& command)
{
    qsizetype i = 0;
    // Skips a leading env and its NAME=value assignments: ["env", "XDG_CONFIG_HOME=/c",
    // "/usr/bin/p"] gives /usr/bin/p. An option starting with a dash ends the skip and is
    // returned, and an empty list gives an empty string.
    if (i < command.size() && QFileInfo(command[i]).fileName() == QLatin1String("env")) {
        ++i;
        while (i < command.size() && command[i].contains(QLatin1Char('=')) && !command[i].startsWith(QLatin1Char('-')))
            ++i;
    }
    return i < command.size() ? command[i] : QString();
}

QStringList LoginItem::existingCommand() const
{
    QFile f(filePath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // A missing file or Exec key gives an empty list.
    return parseExecLine(mainGroupValue(QString::fromUtf8(f.readAll()), QStringLiteral("Exec")));
}

QString LoginItem::filePath() const
{
    return m_dir + QLatin1Char('/') + kFileName;
}

QString LoginItem::execArgument(const QString& argument)
{
    QString arg;
    arg.reserve(argument.size());
    // An empty argument is always quoted, which gives "".
    bool quote = argument.isEmpty();
    for (QChar c : argument) {
        if (c == QLatin1Char('%')) {
            arg += QStringLiteral("%%");
            continue;
        }
        if (isReserved(c))
            quote = true;
        arg += c;
    }
    if (quote) {
        QString quoted = QStringLiteral("\"");
        for (QChar c : arg) {
            // Inside quotes these four get a backslash, and escapeValue then doubles every
            // backslash, so an argument a\b ends up in the file as "a\\\\b".
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        quoted += QLatin1Char('"');
        arg = quoted;
    }
    return escapeValue(arg);
}

QString LoginItem::execLine(const QStringList& command)
{
    QStringList args;
    for (const QString& a : command)
        args << execArgument(a);
    return args.join(QLatin1Char(' '));
}

QString LoginItem::contents() const
{
    return contentsFor(m_command);
}

QString LoginItem::contentsFor(const QStringList& command) const
{
    // TryExec: once the program is gone (a purged package), the session skips the entry.
    const QString program = commandProgram(command);
    // TryExec holds the bare program with only the string escapes, and is left out when the
    // command names no program.
    const QString tryExec = program.isEmpty() ? QString() : QStringLiteral("TryExec=%1\n").arg(escapeValue(program));
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Brelvo\n"
                          "Comment=Pings from your friends\n"
                          "%1"
                          "Exec=%2\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(tryExec, execLine(command));
}

bool LoginItem::isHidden() const
{
    QFile f(filePath());
    if (!f.open(QIODevice::ReadOnly))
        return false;
    bool inMain = false;
    while (!f.atEnd()) {
        // Only an exact trimmed value of true counts, and any such Hidden line in the main group
        // is enough.
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inMain = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMain)
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0 || line.left(eq).trimmed() != QLatin1String("Hidden"))
            continue;
        if (line.mid(eq + 1).trimmed() == QLatin1String("true"))
            return true;
    }
    return false;
}

bool LoginItem::registerItem(HiddenEntry hidden)
{
    // With keep, a hidden entry is left untouched and the call reports success; any other value
    // goes on to write the entry.
    if (hidden == HiddenEntry::keep && isHidden())
        return true;
    // A build of the program leaves the login to an installed one.
    QStringList command = m_command;
    if (isBuildFolderProgram(commandProgram(m_command))) {
        const QStringList existing = existingCommand();
        QString other = commandProgram(existing);
        // A bare program name is looked up on PATH; if it is not found the name becomes empty, and
        // the new command is written.
        if (!other.isEmpty() && !QDir::isAbsolutePath(other))
            other = QStandardPaths::findExecutable(other);
        // The existing entry is kept only when its program exists, is executable and is not in a
        // build tree itself.
        if (!other.isEmpty() && QFileInfo(other).isExecutable() && !isBuildFolderProgram(other))
            command = existing;
    }
    const QByteArray wanted = contentsFor(command).toUtf8();
    QFile existing(filePath());
    // Identical bytes mean no write at all.
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == wanted)
        return true;
    existing.close();
    const auto failed = [this](const QString& reason) {
        logLine(QStringLiteral("LoginItem: Could not write %1: %2").arg(filePath(), reason));
        return false;
    };
    if (!QDir().mkpath(m_dir))
        return failed(QStringLiteral("cannot create %1").arg(m_dir));
    // QSaveFile writes to a temporary file and replaces the entry only at commit, so a failure
    // leaves the old file whole.
    QSaveFile f(filePath());
    if (!f.open(QIODevice::WriteOnly))
        return failed(f.errorString());
    f.write(wanted);
    if (!f.commit())
        return failed(f.errorString());
    return true;
}

bool LoginItem::unregisterItem()
{
    // A hidden entry is left in place and counts as unregistered.
    if (isHidden())
        return true;
    QFile f(filePath());
    // A file that is already gone counts as success.
    if (!f.exists() || f.remove())
        return true;
    logLine(QStringLiteral("LoginItem: Could not remove %1: %2").arg(filePath(), f.errorString()));
    return false;
}
