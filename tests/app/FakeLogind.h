#pragma once
// A stand-in for logind on a test's private system bus: it hands out delay inhibitors (one
// end of a pipe each; the other end tells when the holder let go) and sends PrepareForSleep.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSocketNotifier>

#include <memory>
#include <unistd.h>

class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    explicit FakeLogind(QDBusConnection bus) : m_bus(bus) {}
    ~FakeLogind() override
    {
        if (m_readEnd >= 0)
            ::close(m_readEnd);
    }

    bool registerOnBus()
    {
        return m_bus.registerObject("/org/freedesktop/login1", this, QDBusConnection::ExportAllSlots)
            && m_bus.registerService("org.freedesktop.login1");
    }

    void prepareForSleep(bool sleeping)
    {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                         "PrepareForSleep");
        signal << sleeping;
        m_bus.send(signal);
    }

    int inhibitCalls = 0;
    QString lastWhat, lastMode;
    // The latest inhibitor was let go (all its copies closed).
    bool released = false;

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
    {
        Q_UNUSED(who);
        Q_UNUSED(why);
        ++inhibitCalls;
        lastWhat = what;
        lastMode = mode;
        int fds[2];
        if (::pipe(fds) != 0)
            return {};
        if (m_readEnd >= 0)
            ::close(m_readEnd);
        m_readEnd = fds[0];
        released = false;
        m_notifier = std::make_unique<QSocketNotifier>(m_readEnd, QSocketNotifier::Read);
        connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
            char c;
            if (::read(m_readEnd, &c, 1) <= 0) {
                released = true;
                m_notifier->setEnabled(false);
            }
        });
        QDBusUnixFileDescriptor handed(fds[1]); // a copy goes out with the reply
        ::close(fds[1]);
        return handed;
    }

private:
    QDBusConnection m_bus;
    int m_readEnd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
