/*
 * Wraps one child process. The constructor points its config, data and cloud-database locations
 * into the shared root and starts it. Commands are written one line at a time to its stdin. Stdout
 * is split into lines and kept in a buffer. waitFor removes only the first buffered line that
 * matches, so lines waited for in a different order stay available to later calls. collect keeps
 * calling waitFor until its time runs out. The destructor asks the process to quit before it falls
 * back to kill.
 */
#pragma once
// A road_profile process of one profile: commands in, report lines out.
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <functional>
#include <memory>

class RoadProcess {
public:
    RoadProcess(const QString& program, const QString& root, const QString& profile)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", root + "/config-" + profile);
        env.insert("XDG_DATA_HOME", root + "/data");
        env.insert("BRELVO_CLOUD_DATABASE", root + "/data/brelvo/cloud.sqlite");
        // The child starts with no session bus address in its environment.
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        configHome = root + "/config-" + profile;
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        // Stderr goes to <root>/<profile>.log, so log output never enters the buffered report
        // lines.
        m_process.setStandardErrorFile(root + "/" + profile + ".log");
        m_process.start(program, {});
    }
    ~RoadProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            // Gives the process 3 s to leave after quit, kills it if it is still running, then
            // waits up to 1 s more to reap it.
            send("quit");
            if (!m_process.waitForFinished(3000))
                m_process.kill();
            m_process.waitForFinished(1000);
        }
    }

    void send(const QString& line)
    {
        m_process.write(line.toUtf8() + '\n');
        m_process.waitForBytesWritten(1000);
    }

    // The first unread line starting with prefix (earlier lines stay), or empty after timeoutMs.
    QString waitFor(const QString& prefix, int timeoutMs = 10000)
    {
        QElapsedTimer t;
        t.start();
        for (;;) {
            while (m_process.canReadLine())
                m_lines.append(QString::fromUtf8(m_process.readLine()).chopped(1));
            for (qsizetype i = 0; i < m_lines.size(); ++i) {
                if (m_lines[i].startsWith(prefix))
                    return m_lines.takeAt(i);
            }
            const qint64 left = timeoutMs - t.elapsed();
            // An exited process returns empty at once instead of waiting out the timeout.
            if (left <= 0 || m_process.state() == QProcess::NotRunning)
                return {};
            // Each wait is capped at 200 ms so the loop rescans the buffer and checks the deadline
            // often.
            m_process.waitForReadyRead(int(qMin<qint64>(left, 200)));
        }
    }
    // Lines starting with prefix that arrive within ms.
    QStringList collect(const QString& prefix, int ms)
    {
        QStringList found;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            // Each wait gets only the time that is left. Lines it matches are taken out of the
            // buffer. With ms = 1500 and no match, one call waits about 1.5 s and returns an empty
            // list.
            const QString l = waitFor(prefix, int(ms - t.elapsed()));
            if (!l.isEmpty())
                found.append(l);
        }
        return found;
    }

    QString configHome;

private:
    QProcess m_process;
    QStringList m_lines;
};
