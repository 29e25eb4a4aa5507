#include "platform/desktop/LoginItem.h"

#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>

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

} // namespace

LoginItem::LoginItem(QString dir, QStringList command) : m_dir(std::move(dir)), m_command(std::move(command)) {}

QString LoginItem::defaultDirectory()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/autostart");
}

QStringList LoginItem::defaultCommand()
{
    return {QCoreApplication::applicationFilePath()};
}

QString LoginItem::filePath() const
{
    return m_dir + QLatin1Char('/') + kFileName;
}

QString LoginItem::execArgument(const QString& argument)
{
    QString arg;
    arg.reserve(argument.size());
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
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Brelvo\n"
                          "Comment=Pings from your friends\n"
                          "Exec=%1\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(execLine(m_command));
}

bool LoginItem::isHidden() const
{
    QFile f(filePath());
    if (!f.open(QIODevice::ReadOnly))
        return false;
    bool inMain = false;
    while (!f.atEnd()) {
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
    if (hidden == HiddenEntry::keep && isHidden())
        return true;
    const QByteArray wanted = contents().toUtf8();
    QFile existing(filePath());
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == wanted)
        return true;
    existing.close();
    const auto failed = [this](const QString& reason) {
        logLine(QStringLiteral("LoginItem: Could not write %1: %2").arg(filePath(), reason));
        return false;
    };
    if (!QDir().mkpath(m_dir))
        return failed(QStringLiteral("cannot create %1").arg(m_dir));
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
    if (isHidden())
        return true;
    QFile f(filePath());
    if (!f.exists() || f.remove())
        return true;
    logLine(QStringLiteral("LoginItem: Could not remove %1: %2").arg(filePath(), f.errorString()));
    return false;
}
