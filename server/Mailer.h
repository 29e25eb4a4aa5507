#pragma once
// Sends one plain-text mail at a time through a configured SMTP relay (no authentication:
// the relay is the host's own mail system or a trusted one on the local network).
#include <QObject>
#include <QQueue>
#include <QString>

class QTcpSocket;

struct MailMessage {
    QString to;
    QString subject;
    QString body;
};

class Mailer : public QObject {
    Q_OBJECT
public:
    Mailer(QString host, quint16 port, QString from, QObject* parent = nullptr);
    bool isConfigured() const { return !m_host.isEmpty() && m_port != 0; }
    void send(const MailMessage& message);

signals:
    void finished(const QString& to, bool ok);

private:
    void next();
    void onLine(const QByteArray& line);
    void fail();

    QString m_host;
    quint16 m_port;
    QString m_from;
    QQueue<MailMessage> m_queue;
    QTcpSocket* m_socket = nullptr;
    int m_step = 0;
    QByteArray m_buffer;
};
