#pragma once
// A program of a test's in a process group of its own, with its own home folder: stopped
// with everything it started (screen lockers leave helpers behind, which would hold the
// test's output open), by a command of its own where it has one, else by signals to the group.
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>
#include <unistd.h>
#include <utility>

class GroupProcess {
public:
    // env: NAME=value entries added; stopWith: a command that ends it (none: signals).
    GroupProcess(const QString& program, const QStringList& args, const QStringList& env = {},
                 QStringList stopWith = {})
        : m_stopWith(std::move(stopWith))
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("HOME"), m_home.path());
        for (const QString& kv : env)
            e.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
        m_process.setProcessEnvironment(e);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
        m_process.start(program, args);
        if (m_process.waitForStarted(5000))
            m_pid = m_process.processId();
    }
    GroupProcess(const GroupProcess&) = delete;
    GroupProcess& operator=(const GroupProcess&) = delete;
    ~GroupProcess() { stop(); }

    bool started() const { return m_pid > 0; }
    QString home() const { return m_home.path(); }

    void stop()
    {
        const qint64 pid = m_pid;
        if (pid <= 0)
            return;
        m_pid = 0;
        if (m_process.state() != QProcess::NotRunning && !m_stopWith.isEmpty()) {
            QProcessEnvironment e = m_process.processEnvironment();
            QProcess command;
            command.setProcessEnvironment(e);
            command.start(m_stopWith.first(), m_stopWith.mid(1));
            command.waitForFinished(5000);
            m_process.waitForFinished(5000);
        }
        // The group, helpers included: asked first, then ended.
        ::kill(-pid_t(pid), SIGTERM);
        if (!m_process.waitForFinished(2000))
            m_process.kill();
        m_process.waitForFinished(5000);
        ::usleep(100 * 1000);
        ::kill(-pid_t(pid), SIGKILL);
    }

private:
    QStringList m_stopWith;
    QTemporaryDir m_home;
    QProcess m_process;
    qint64 m_pid = 0;
};
