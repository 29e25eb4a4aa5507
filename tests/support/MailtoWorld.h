#pragma once
// A private XDG world for mailto: links with the real xdg-utils: the variables xdg-mime,
// xdg-open and QStandardPaths read point into a scratch folder (put back afterwards), with no
// mail client until one is registered: a desktop entry and a shell script, set as the default.
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>

namespace mailtoworld {

inline bool writeFile(const QString& path, const QByteArray& data, bool executable = false)
{
    QDir().mkpath(path.section('/', 0, -2));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        return false;
    f.close();
    return !executable || ::chmod(QFile::encodeName(path).constData(), 0755) == 0;
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class MailtoWorld {
public:
    MailtoWorld()
    {
        const QString root = dir.path();
        set("HOME", root);
        set("XDG_CONFIG_HOME", root + "/config");
        set("XDG_CONFIG_DIRS", root + "/none");
        set("XDG_DATA_HOME", root + "/data");
        set("XDG_DATA_DIRS", root + "/none");
        // xdg-open tries scheme handlers only with a display; no browser stands in for one.
        set("DISPLAY", ":brelvo-test");
        set("BROWSER", "/bin/false");
        // No session bus to start or ask (xdg-utils would autolaunch one for the display).
        set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root + "/no-bus");
        set("XDG_CURRENT_DESKTOP", {});
        set("DESKTOP_SESSION", {});
        set("KDE_FULL_SESSION", {});
        set("GNOME_DESKTOP_SESSION_ID", {});
    }
    ~MailtoWorld()
    {
        for (auto it = saved.begin(); it != saved.end(); ++it) {
            if (it.value())
                qputenv(it.key(), *it.value());
            else
                qunsetenv(it.key());
        }
    }

    // A mail client: its desktop entry and program (a shell script), set as the default.
    void registerClient(const QByteArray& script)
    {
        const QString program = dir.path() + "/bin/fake-mail";
        ASSERT_TRUE(writeFile(program, "#!/bin/sh\n" + script, true));
        ASSERT_TRUE(writeFile(entryPath(), "[Desktop Entry]\nType=Application\nName=Fake Mail\nExec=" + program.toUtf8()
                                               + " %u\nMimeType=x-scheme-handler/mailto;\n"));
        QProcess p;
        p.start("xdg-mime", {"default", "fake-mail.desktop", "x-scheme-handler/mailto"});
        ASSERT_TRUE(p.waitForFinished(10000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    QString entryPath() const { return dir.path() + "/data/applications/fake-mail.desktop"; }
    // What the client was given (with kRecord).
    QByteArray received() const { return readFile(dir.path() + "/got"); }
    // A client's first line: it keeps the address it was given.
    static constexpr const char* kRecord = "printf '%s' \"$1\" > \"$(dirname \"$0\")/../got\"\n";

    QTemporaryDir dir;

private:
    void set(const char* name, const std::optional<QString>& value)
    {
        saved[name] = qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
        if (value)
            qputenv(name, value->toUtf8());
        else
            qunsetenv(name);
    }
    QMap<QByteArray, std::optional<QByteArray>> saved;
};

} // namespace mailtoworld

using mailtoworld::MailtoWorld;
