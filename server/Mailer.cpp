/*
 * Sends queued plain-text mails one at a time over a plain TCP SMTP exchange. `send` queues;
 * `next` opens a socket for the queue's head; each complete reply line drives `onLine` through a
 * fixed command sequence. Success, a wrong reply code, a socket error or the timeout each drop the
 * head message, emit `finished` and start the next. A null `m_socket` means no exchange is
 * running.
 */
#include "Mailer.h"

#include "platform/log/Log.h"

#include <QDateTime>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Covers the whole exchange for one message, not each reply; the timer is the socket's child and
// dies with it.
constexpr int kTimeoutMs = 15000;

// A header value on one line: no CR or LF can start another header.
QByteArray headerValue(const QString& s)
{
    QString v = s;
    v.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return v.toUtf8();
}

// Normalizes line ends to CRLF and doubles a leading dot, so a body line ".x" goes out as "..x"
// and no body line can end the DATA early.
QByteArray dotStuffed(const QString& body)
{
    QByteArray out;
    for (QByteArray line : body.toUtf8().replace("\r\n", "\n").split('\n')) {
        if (line.startsWith('.'))
            line.prepend('.');
        out += line + "\r\n";
    }
    return out;
}

} // namespace

Mailer::Mailer(QString host, quint16 port, QString from, QObject* parent)
    : QObject(parent), m_host(std::move(host)), m_port(port), m_from(std::move(from))
{
}

void Mailer::send(const MailMessage& message)
{
    m_queue.enqueue(message);
    // While an exchange runs, the new message waits; the running exchange calls `next` when it
    // ends.
    if (!m_socket)
        next();
}

void Mailer::next()
{
    // Without a configured relay, messages stay queued and no `finished` is emitted.
    if (m_queue.isEmpty() || !isConfigured())
        return;
    m_socket = new QTcpSocket(this);
    m_step = 0;
    m_buffer.clear();
    auto* timer = new QTimer(m_socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &Mailer::fail);
    timer->start(kTimeoutMs);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &Mailer::fail);
    connect(m_socket, &QTcpSocket::readyRead, this, [this] {
        m_buffer += m_socket->readAll();
        qsizetype nl;
        // `onLine` may clear or replace `m_socket`, so it is checked on every pass.
        while (m_socket && (nl = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(nl).trimmed();
            m_buffer.remove(0, nl + 1);
            // Multi-line replies ("250-...") end with the line that has a space after the code.
            if (line.size() >= 4 && line[3] == '-')
                continue;
            onLine(line);
        }
    });
    m_socket->connectToHost(m_host, m_port);
}

void Mailer::onLine(const QByteArray& line)
{
    const int code = line.left(3).toInt();
    const MailMessage& m = m_queue.head();
    // The reply awaited at each step: greeting, EHLO, MAIL FROM, RCPT TO, DATA's 354, end of data,
    // then QUIT's 221.
    const int expected[] = {220, 250, 250, 250, 354, 250, 221};
    if (m_step >= int(std::size(expected)) || code != expected[m_step]) {
        fail();
        return;
    }
    // Each step sends the command whose reply the following step expects.
    switch (m_step++) {
    case 0: m_socket->write("EHLO brelvo-cloud\r\n"); break;
    case 1: m_socket->write("MAIL FROM:<" + headerValue(m_from) + ">\r\n"); break;
    case 2: m_socket->write("RCPT TO:<" + headerValue(m.to) + ">\r\n"); break;
    case 3: m_socket->write("DATA\r\n"); break;
    case 4: {
        QByteArray data;
        data += "From: " + headerValue(m_from) + "\r\n";
        data += "To: " + headerValue(m.to) + "\r\n";
        data += "Subject: " + headerValue(m.subject) + "\r\n";
        data += "Date: " + QDateTime::currentDateTimeUtc().toString(Qt::RFC2822Date).toLatin1() + "\r\n";
        data += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
        // The lone "." line ends the DATA section.
        data += dotStuffed(m.body) + ".\r\n";
        m_socket->write(data);
        break;
    }
    case 5: m_socket->write("QUIT\r\n"); break;
    case 6: {
        const QString to = m.to;
        m_queue.dequeue();
        // Disconnecting first keeps late signals from this socket away from `fail` and the read
        // handler.
        m_socket->disconnect(this);
        m_socket->deleteLater();
        m_socket = nullptr;
        emit finished(to, true);
        next();
        break;
    }
    }
}

void Mailer::fail()
{
    // With no exchange running, a late call does nothing, so a timeout and an error cannot both
    // drop a message.
    if (!m_socket || m_queue.isEmpty())
        return;
    const QString to = m_queue.dequeue().to;
    logLine(QStringLiteral("brelvo-cloud: a verification mail could not be handed to the SMTP relay"));
    m_socket->disconnect(this);
    m_socket->abort();
    m_socket->deleteLater();
    m_socket = nullptr;
    emit finished(to, false);
    next();
}
