#pragma once
// The standard input of a test helper program, read a line at a time under the event loop:
// each whole line goes to onLine; at the end of the input (or a failed read) reading stops
// and onEnd runs.
#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <functional>
#include <unistd.h>

class StdinLines {
public:
    StdinLines()
        : m_input(STDIN_FILENO, QSocketNotifier::Read)
    {
        QObject::connect(&m_input, &QSocketNotifier::activated, [this] { readSome(); });
    }

    std::function<void(const QString&)> onLine;
    std::function<void()> onEnd;

    // Reads no more; the lines already read still go to onLine.
    void stop() { m_input.setEnabled(false); }

private:
    void readSome()
    {
        char buf[512];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            stop();
            if (onEnd)
                onEnd();
            return;
        }
        m_pending.append(buf, n);
        qsizetype nl;
        while ((nl = m_pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(m_pending.left(nl));
            m_pending.remove(0, nl + 1);
            if (onLine)
                onLine(line);
        }
    }

    QSocketNotifier m_input;
    QByteArray m_pending;
};
