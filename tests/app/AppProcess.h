#pragma once
// A real brelvo process on one profile of a private folder: <root>/config-<profile> as its
// XDG config home, <root>/data shared by every profile (so its embedded cloud is theirs too).
// Every output line is kept with the time it arrived.
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <optional>
#include <utility>

class AppProcess {
public:
    static QString programPath() { return testutil::buildDir() + QStringLiteral("/src/app/brelvo"); }

    AppProcess(const QString& root, const QString& profile) : configHome(root + "/config-" + profile)
    {
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert("XDG_CONFIG_HOME", configHome);
        m_env.insert("XDG_DATA_HOME", root + "/data");
        m_env.insert("BRELVO_CLOUD_DATABASE", root + "/data/brelvo/cloud.sqlite");
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
        m_clock.start();
    }
    ~AppProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Settings of the profile, before start(): key=value lines of the [General] group.
    void writeSettings(const QStringList& lines)
    {
        QDir().mkpath(configHome + "/brelvo");
        QFile f(configHome + "/brelvo/brelvo.ini");
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write("[General]\n" + lines.join('\n').toUtf8() + "\n");
    }

    void setEnv(const QString& name, const QString& value) { m_env.insert(name, value); }
    void unsetEnv(const QString& name) { m_env.remove(name); }
    void setWorkingDirectory(const QString& dir) { m_process.setWorkingDirectory(dir); }
    // A command that runs the program somewhere else (another namespace), before start().
    void setPrefix(const QStringList& prefix) { m_prefix = prefix; }

    void start(const QStringList& args = {}) { startVia(m_prefix, args); }
    // Starts it through a command prefix that ends by exec'ing the program (such as an
    // nsenter into another host's namespaces), so the process is still the program's.
    void startVia(const QStringList& prefix, const QStringList& args = {})
    {
        m_process.setProcessEnvironment(m_env);
        if (prefix.isEmpty())
            m_process.start(programPath(), args);
        else
            m_process.start(prefix.first(), prefix.mid(1) + QStringList{programPath()} + args);
    }

    // Waits for a line containing text (from line `from` on); its index, or -1.
    int waitForLine(const QString& text, int ms = 20000, int from = 0) { return waitForAnyLine({text}, ms, from); }
    // The same for the first of several texts.
    int waitForAnyLine(const QStringList& texts, int ms = 20000, int from = 0)
    {
        const auto find = [&] {
            int first = -1;
            for (const QString& t : texts) {
                const int i = indexOf(t, from);
                if (i >= 0 && (first < 0 || i < first))
                    first = i;
            }
            return first;
        };
        testutil::waitUntil([&] {
            read();
            return find() >= 0 || m_process.state() == QProcess::NotRunning;
        }, ms);
        read();
        return find();
    }
    int indexOf(const QString& text, int from = 0) const
    {
        for (int i = from; i < int(m_lines.size()); ++i) {
            if (m_lines[i].first.contains(text))
                return i;
        }
        return -1;
    }
    int lineCount() const { return int(m_lines.size()); }
    // When the line arrived, in ms since the process object was made.
    qint64 arrival(int index) const { return m_lines.at(index).second; }

    bool terminateAndWait(int ms = 15000)
    {
        m_process.terminate();
        return finish(ms);
    }
    bool finish(int ms = 15000)
    {
        const bool done = testutil::waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, ms);
        read();
        return done && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

    QString output() const
    {
        QStringList all;
        for (const auto& l : m_lines)
            all << l.first;
        return all.join('\n');
    }
    QProcess& process() { return m_process; }

    const QString configHome;

private:
    void read()
    {
        m_pending += m_process.readAllStandardOutput();
        qsizetype nl;
        while ((nl = m_pending.indexOf('\n')) >= 0) {
            m_lines.append({QString::fromUtf8(m_pending.left(nl)), m_clock.elapsed()});
            m_pending.remove(0, nl + 1);
        }
    }

    QProcessEnvironment m_env;
    QStringList m_prefix;
    QProcess m_process;
    QElapsedTimer m_clock;
    QByteArray m_pending;
    QList<std::pair<QString, qint64>> m_lines;
};

// Checks that the lines holding each text appear in this order (each after the one before).
inline ::testing::AssertionResult appearInOrder(AppProcess& p, const QStringList& texts, int from = 0)
{
    int at = from;
    for (const QString& t : texts) {
        const int i = p.indexOf(t, at);
        if (i < 0)
            return ::testing::AssertionFailure() << "missing after line " << at << ": " << t.toStdString()
                                                 << "\n" << p.output().toStdString();
        at = i + 1;
    }
    return ::testing::AssertionSuccess();
}
