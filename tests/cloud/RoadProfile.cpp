// One profile's ping road, driven line by line over stdin; reports on stdout.
//   signup <email> <password>          -> "UID <uid>" or "ERROR ..."
//   listen | stop                      -> the sign-in / sign-out hooks
//   lan on|off                         -> the local-network switch
//   lan-start <name> | lan-stop        -> the local-network stack ("CONNECTED <uid>", "DISCONNECTED <uid>")
//   tcp-listen | tcp-connect <port> | tcp-send <text> -> a bare TCP line ("PORT n", "TCP <text> <ns>")
//   check                              -> a focus-protection check now
//   send <uid> <name> <urgent 0|1> <text...>  -> "SENT <seq> lan|firebase|none" after "T0 <seq> <ns>"
//   raw-listen | raw-stop | raw-send <uid> <text> -> the store alone, for the benchmark's floor ("RAW <text> <ns>")
//   quit
// Flashes print "FLASH <urgent>\t<effect>\t<sender>\t<message>\t<ns>" (ns: CLOCK_MONOTONIC).
#include "accounts/AccountsWiring.h"
#include "arrival/FocusProtectionManager.h"
#include "arrival/IncomingMessageListener.h"
#include "arrival/PingQueueManager.h"
#include "cloud/AppSignInHooks.h"
#include "cloud/MessagesViewModel.h"
#include "lan/LANConnectionLink.h"
#include "lan/LANConnectionManager.h"
#include "lan/LANIdentity.h"
#include "lan/LANConnector.h"
#include "lan/LANPeerRegistry.h"
#include "lan/LANServiceManager.h"
#include "lan/LANTrustValidator.h"
#include "model/UserPreferences.h"
#include "platform/dnssd/AvahiBackend.h"
#include "platform/auth/AuthService.h"
#include "platform/cloud/CloudStore.h"
#include "platform/log/Log.h"
#include "services/ToastManager.h"
#include "support/StdinLines.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

// Nanoseconds on the monotonic clock; for example, 2 s and 5 ns gives 2000000005. Both processes
// use the same clock, so their timestamps can be subtracted.
qint64 monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Flushes after every line, because stdout to a pipe is buffered and the parent would otherwise
// not see reports as they happen.
void out(const QString& line)
{
    const QByteArray b = line.toUtf8() + '\n';
    fwrite(b.constData(), 1, size_t(b.size()), stdout);
    fflush(stdout);
}

// Adapts a QTimer to the focus manager's timer interface. The interval is truncated to
// milliseconds, so 2.5 s becomes 2500 ms, and the timer stops when this object is destroyed.
class RepeatingTimer : public FocusProtectionManager::Timer {
public:
    RepeatingTimer(double seconds, std::function<void()> fire)
    {
        m_timer.setInterval(int(seconds * 1000));
        QObject::connect(&m_timer, &QTimer::timeout, std::move(fire));
        m_timer.start();
    }

private:
    QTimer m_timer;
};

// Holds every piece of one profile, built as the application builds them, and carries out the
// stdin commands.
struct Road {
    CloudStore* store = CloudStore::shared();
    // Default member initializers run in declaration order, so store is already set when it is
    // handed to the auth service.
    AuthService* auth = installSharedAuthService(store);
    std::unique_ptr<FocusProtectionManager> focus;
    std::unique_ptr<PingQueueManager> queue;
    std::unique_ptr<IncomingMessageListener> listener;
    std::unique_ptr<AppSignInHooks> hooks;
    std::unique_ptr<MessagesViewModel> messages;
    std::optional<CloudListenerRegistration> raw;
    // The local-network stack, started as the application does.
    std::unique_ptr<AvahiBackend> backend;
    std::unique_ptr<LANServiceManager> service;
    std::unique_ptr<LANPeerRegistry> registry;
    std::unique_ptr<LANIdentity> authenticator;
    std::unique_ptr<LANTrustValidator> validator;
    std::unique_ptr<LANConnectionManager> manager;
    std::unique_ptr<LANConnector> connector;
    std::unique_ptr<LANConnectionLink> link;

    // A bare TCP connection between two processes: the floor of the local path.
    std::unique_ptr<QTcpServer> tcpServer;
    // A QPointer becomes null if the socket is deleted. Only the latest accepted connection is
    // kept.
    QPointer<QTcpSocket> tcpIn;
    std::unique_ptr<QTcpSocket> tcpOut;

    void tcpListen()
    {
        tcpServer = std::make_unique<QTcpServer>();
        // Port 0 takes any free port, and the PORT line reports it for the other process's
        // tcp-connect.
        tcpServer->listen(QHostAddress::LocalHost, 0);
        QObject::connect(tcpServer.get(), &QTcpServer::newConnection, [this] {
            tcpIn = tcpServer->nextPendingConnection();
            tcpIn->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            QObject::connect(tcpIn, &QTcpSocket::readyRead, [this] {
                while (tcpIn->canReadLine()) {
                    const QByteArray l = tcpIn->readLine().trimmed();
                    out(QStringLiteral("TCP %1 %2").arg(QString::fromUtf8(l)).arg(monotonicNs()));
                }
            });
        });
        out(QStringLiteral("PORT %1").arg(tcpServer->serverPort()));
    }
    void tcpConnect(quint16 port)
    {
        tcpOut = std::make_unique<QTcpSocket>();
        tcpOut->connectToHost(QHostAddress::LocalHost, port);
        tcpOut->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Blocks for up to 5 s and reports OK or an error either way.
        out(tcpOut->waitForConnected(5000) ? "OK" : "ERROR tcp-connect");
    }
    void tcpSend(const QString& text)
    {
        // The sequence number is 0 because TCP sends are not numbered. The timestamp is taken
        // before the write, so the gap to the receiver's TCP line includes the write.
        out(QStringLiteral("T0 0 %1").arg(monotonicNs()));
        // Writes on the socket made by tcp-connect.
        tcpOut->write(text.toUtf8() + '\n');
        tcpOut->flush();
    }

    ~Road()
    {
        // Clears the process-wide local link first, then destroys the listener and the
        // local-network pieces in this fixed order. The remaining members are destroyed afterwards
        // in reverse declaration order.
        LocalPingLink::setShared(nullptr);
        listener.reset();
        connector.reset();
        manager.reset();
        validator.reset();
        authenticator.reset();
        registry.reset();
        service.reset();
    }

    void lanStart(const QString& name)
    {
        const std::optional<User> me = auth->currentUser();
        // Fails when nobody is signed in or when a manager already exists. lanStop does not reset
        // manager, so lan-start succeeds only once per process.
        if (!me || manager) {
            out("ERROR lan-start");
            return;
        }
        // Each piece is built from the ones before it: backend, service, registry, identity,
        // validator, manager, connector.
        backend = std::make_unique<AvahiBackend>();
        service = std::make_unique<LANServiceManager>(backend.get());
        registry = std::make_unique<LANPeerRegistry>(service.get());
        authenticator.reset(LANIdentity::forProfile(store));
        validator = std::make_unique<LANTrustValidator>(store, registry.get(), authenticator.get());
        manager = std::make_unique<LANConnectionManager>(service.get(), validator.get(), registry.get(),
                                                         authenticator.get());
        connector = std::make_unique<LANConnector>(manager.get(), service.get(), validator.get(),
                                                   authenticator.get(), LANConnector::Options());
        QObject::connect(manager.get(), &LANConnectionManager::peerConnected,
                         [](const QString& u) { out("CONNECTED " + u); });
        QObject::connect(manager.get(), &LANConnectionManager::peerDisconnected,
                         [](const QString& u) { out("DISCONNECTED " + u); });
        link = std::make_unique<LANConnectionLink>(manager.get());
        // Makes this link the process-wide LocalPingLink; the destructor sets it back to null.
        LocalPingLink::setShared(link.get());
        // The manager is given the user's uid and the chosen display name before the service
        // starts advertising them.
        manager->currentUserId = me->uid;
        manager->currentUserName = name;
        service->start(me->uid, name);
        validator->startListening();
        out("OK");
    }

    // The stop routine: every local connection goes.
    void lanStop()
    {
        // Stops advertising, drops every connection and stops listening, but keeps the objects. A
        // process that never started the stack still answers OK.
        if (manager) {
            service->stop();
            manager->disconnectAll();
            validator->stopListening();
        }
        out("OK");
    }
    // Numbers the sends from 1. Each number ties a T0 line to its SENT line.
    int seq = 0;

    Road()
    {
        // Shared by immediate and queued flashes. The duration is ignored, and the timestamp is
        // taken as the flash arrives, for example "FLASH 1\tnone\tAnn\tHi\t<ns>".
        auto flash = [](const QString& message, const QString& sender, bool urgent, PingEffect effect,
                        std::optional<double>) {
            const qint64 t = monotonicNs();
            out(QStringLiteral("FLASH %1\t%2\t%3\t%4\t%5")
                    .arg(urgent ? 1 : 0)
                    .arg(PingEffects::rawValue(effect), sender, message)
                    .arg(t));
        };
        FocusProtectionManager::Environment fenv;
        // Each hook is called when the manager needs it, so a change to the preferences takes
        // effect at the next check.
        fenv.assertionsPath = [] { return FocusProtectionManager::defaultAssertionsPath(); };
        fenv.repeatingTimers = [](double s, std::function<void()> f) {
            return std::unique_ptr<FocusProtectionManager::Timer>(new RepeatingTimer(s, std::move(f)));
        };
        fenv.focusProtectionEnabled = [] { return UserPreferences::shared()->focusProtectionEnabled(); };
        fenv.queueDuringScreenShare = [] { return UserPreferences::shared()->queueDuringScreenShare(); };
        focus = std::make_unique<FocusProtectionManager>(std::move(fenv));
        // Monitoring starts before the queue is built around the manager; the queue shows held
        // pings through the same flash.
        focus->startMonitoring();
        queue = std::make_unique<PingQueueManager>(focus.get(), flash);

        IncomingMessageListener::Environment env = IncomingMessageListener::systemEnvironment();
        // The listener asks focus whether to hold each ping at the time it arrives, and either
        // queues it or flashes it.
        env.shouldQueue = [this] { return focus->shouldQueue(); };
        env.enqueue = [this](const QueuedPing& p) { queue->enqueue(p); };
        env.showFlash = flash;
        listener = std::make_unique<IncomingMessageListener>(env);
        // The listen and stop commands reach the listener only through these hooks.
        hooks = std::make_unique<AppSignInHooks>(listener.get());
        messages = std::make_unique<MessagesViewModel>();
    }

    QCoro::Task<> signUp(QString email, QString password)
    {
        // Tries to create the account first and falls back to signing in with the same
        // credentials. Running signup again with an existing email therefore prints that account's
        // uid.
        auto creating = auth->createUserWithEmail(email, password);
        AuthResult<User> r = co_await std::move(creating);
        if (!r.ok()) {
            auto signing = auth->signInWithEmail(email, password);
            r = co_await std::move(signing);
        }
        out(r.ok() ? QStringLiteral("UID ") + r->uid : QStringLiteral("ERROR ") + r.error().message);
    }

    QCoro::Task<> send(QString uid, QString name, bool urgent, QString text)
    {
        const std::optional<User> me = auth->currentUser();
        // The number advances even when nobody is signed in, so every send gets its own SENT line.
        const int n = ++seq;
        messages->setIsSending(true);
        // Cleared before sending, so a send that sets no method reports "none" and not the
        // previous send's method.
        messages->setLastDeliveryMethod(std::nullopt);
        if (!me) {
            messages->setIsSending(false);
            out(QStringLiteral("SENT %1 none").arg(n));
            co_return;
        }
        Friend to;
        to.userId = uid;
        to.name = name;
        // Printed before the message is handed over, so T0 and the receiver's FLASH timestamp
        // bracket the whole delivery.
        out(QStringLiteral("T0 %1 %2").arg(n).arg(monotonicNs()));
        auto sending = messages->sendMessage(to, text, urgent, false, PingEffect::none, me->uid);
        co_await std::move(sending);
        const auto m = messages->lastDeliveryMethod();
        // No method prints "none", lan prints "lan" and any other method prints "firebase".
        out(QStringLiteral("SENT %1 %2").arg(n).arg(!m ? "none" : *m == MessageDeliveryMethod::lan ? "lan" : "firebase"));
    }

    // Listens to the user's own unread pings. It reports each newly added one as "RAW <message>
    // <ns>" and then marks it read.
    void rawListen()
    {
        const std::optional<User> me = auth->currentUser();
        // When nobody is signed in nothing is registered, yet the command still prints OK.
        if (!me)
            return;
        const CloudCollectionRef pings =
            CloudStore::collection("users").document(me->uid).collection("incoming_pings");
        raw = store->addSnapshotListener(pings.whereEqualTo("read", false), [this, pings](const auto& r) {
            // A snapshot that failed is skipped.
            if (!r)
                return;
            for (const CloudDocumentChange& c : r->documentChanges()) {
                if (c.type != CloudDocumentChange::Type::Added)
                    continue;
                out(QStringLiteral("RAW %1 %2").arg(c.document.template field<QString>("message", QString())).arg(monotonicNs()));
                store->updateData(pings.document(c.document.documentId()), {{"read", true}});
            }
        });
    }

    QCoro::Task<> rawSend(QString uid, QString text)
    {
        const std::optional<User> me = auth->currentUser();
        out(QStringLiteral("T0 0 %1").arg(monotonicNs()));
        // The store takes a ping only in the name the sender's users document holds.
        auto reading = store->getDocument(CloudStore::collection("users").document(me ? me->uid : QStringLiteral("none")));
        const auto sender = co_await std::move(reading);
        // Falls back to "Someone" both when the read fails and when the document has no name.
        const QString name = sender.ok() ? sender->field<QString>("name", QStringLiteral("Someone")) : QStringLiteral("Someone");
        const CloudMap data{{"message", text},     {"sender_id", me ? me->uid : QString()}, {"sender_name", name},
                            {"timestamp", CloudValue::serverTimestamp()}, {"read", false},
                            {"is_urgent", false},  {"is_silent", false}, {"effect", "none"}};
        auto adding = store->addDocument(CloudStore::collection("users").document(uid).collection("incoming_pings"), data);
        const auto r = co_await std::move(adding);
        // Prints RAWSENT, or the store's error message.
        out(r.ok() ? QStringLiteral("RAWSENT") : QStringLiteral("ERROR ") + r.error().message());
    }

    void command(const QString& line)
    {
        // Splits on single spaces and joins the tail back together for text. "send u1 Ben 1 Turn
        // around!" gives uid u1, name Ben, urgent true and text "Turn around!". The name itself
        // cannot contain a space, and missing words become empty.
        const QStringList w = line.split(' ');
        const QString c = w.value(0);
        if (c == "signup") {
            // The coroutine is started and not awaited; its UID or ERROR line comes later, from
            // the event loop.
            signUp(w.value(1), w.value(2));
        } else if (c == "listen") {
            hooks->startIncomingListener();
        } else if (c == "stop") {
            hooks->stopIncomingListener();
        } else if (c == "lan") {
            // Any word other than "on" turns the local network off.
            UserPreferences::shared()->setLanEnabled(w.value(1) == "on");
            out("OK");
        } else if (c == "lan-start") {
            lanStart(w.value(1));
        } else if (c == "lan-stop") {
            lanStop();
        } else if (c == "tcp-listen") {
            tcpListen();
        } else if (c == "tcp-connect") {
            tcpConnect(quint16(w.value(1).toUInt()));
        } else if (c == "tcp-send") {
            tcpSend(w.mid(1).join(' '));
        } else if (c == "check") {
            focus->checkProtection();
            // Prints 1 when the check just made says pings should be held, otherwise 0.
            out(QStringLiteral("CHECKED %1").arg(focus->shouldQueue() ? 1 : 0));
        } else if (c == "send") {
            send(w.value(1), w.value(2), w.value(3) == "1", w.mid(4).join(' '));
        } else if (c == "raw-listen") {
            rawListen();
            out("OK");
        } else if (c == "raw-stop") {
            if (raw)
                raw->remove();
            raw.reset();
            out("OK");
        } else if (c == "raw-send") {
            rawSend(w.value(1), w.mid(2).join(' '));
        } else if (c == "quit") {
            QCoreApplication::quit();
        } else if (!c.isEmpty()) {
            // Empty lines are ignored without a reply.
            out("ERROR unknown command " + c);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Log lines go to stderr so stdout carries only the reports.
    setLogSink([](const QString& line) {
        const QByteArray b = "LOG " + line.toUtf8() + '\n';
        fwrite(b.constData(), 1, size_t(b.size()), stderr);
    });
    // Road is built before READY is printed, so a parent that waits for READY never sends to a
    // half-built profile.
    Road road;
    StdinLines input;
    // The end of stdin ends the event loop just as quit does; road is then destroyed when main
    // returns.
    input.onEnd = [] { QCoreApplication::quit(); };
    input.onLine = [&](const QString& line) { road.command(line); };
    out("READY");
    return app.exec();
}
