#include "platform/dnssd/AvahiBackend.h"

#include <QHash>
#include <QPointer>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <net/if.h>

namespace {

dnssd::Error avahiError(int code)
{
    return dnssd::Error{code, QString::fromUtf8(avahi_strerror(code))};
}

// Why the client has no daemon to talk to.
dnssd::Error daemonDown(int code)
{
    dnssd::Error e = avahiError(code);
    e.serviceDown = true;
    return e;
}

QByteArray utf8OrNull(const QString& s) { return s.isEmpty() ? QByteArray() : s.toUtf8(); }
const char* cstrOrNull(const QByteArray& b) { return b.isEmpty() ? nullptr : b.constData(); }

} // namespace

// ---------------------------------------------------------------------------------------

// What registrations and browsers share: started and cancelled once, their Avahi handles
// following the backend's client, and each state reported once (a failure every time).
template <class Interface>
class AvahiObject : public Interface {
public:
    explicit AvahiObject(AvahiBackend* backend) : m_backend(backend) {}

    void start() override
    {
        if (m_started || m_cancelled)
            return;
        m_started = true;
        if (!m_backend) {
            report(dnssd::State::failed, avahiError(AVAHI_ERR_DISCONNECTED));
            return;
        }
        m_backend->attachObject(this);
        if (m_backend->runningClient())
            clientRunning();
        else
            clientDown(false, m_backend->waitingReason());
    }

    void cancel() override
    {
        if (m_cancelled)
            return;
        m_cancelled = true;
        releaseHandles(false);
        detach();
        report(dnssd::State::cancelled, {});
    }

    virtual void clientRunning() = 0;

    void clientDown(bool failed, const dnssd::Error& error)
    {
        if (m_cancelled || m_failed)
            return;
        if (failed) {
            failWith(error);
        } else {
            releaseHandles(true);
            report(dnssd::State::waiting, error);
        }
    }

protected:
    // Frees the Avahi handles. lost: the client went away or the object failed (not a cancel).
    virtual void releaseHandles(bool lost) = 0;

    void detach()
    {
        if (m_backend)
            m_backend->detachObject(this);
    }

    void fail(int code) { failWith(avahiError(code)); }

    void failWith(const dnssd::Error& error)
    {
        releaseHandles(true);
        m_failed = true;
        report(dnssd::State::failed, error);
    }

    void report(dnssd::State state, const dnssd::Error& error)
    {
        if (m_reported == state && state != dnssd::State::failed)
            return;
        m_reported = state;
        QMetaObject::invokeMethod(this, [this, state, error] { emit this->stateChanged(state, error); },
                                  Qt::QueuedConnection);
    }

    QPointer<AvahiBackend> m_backend;
    bool m_cancelled = false;
    bool m_failed = false;

private:
    bool m_started = false;
    std::optional<dnssd::State> m_reported;
};

// ---------------------------------------------------------------------------------------

class AvahiRegistration final : public AvahiObject<dnssd::Registration> {
public:
    AvahiRegistration(AvahiBackend* backend, const dnssd::ServiceInfo& info)
        : AvahiObject(backend), m_info(info), m_name(info.name)
    {
    }
    ~AvahiRegistration() override
    {
        releaseGroup();
        detach();
    }

    QString registeredName() const override { return m_established ? m_name : QString(); }

    void clientRunning() override
    {
        if (m_cancelled || m_failed || m_group)
            return;
        AvahiClient* client = m_backend ? m_backend->runningClient() : nullptr;
        if (!client)
            return;
        m_group = avahi_entry_group_new(client, &AvahiRegistration::groupCallback, this);
        if (!m_group) {
            fail(avahi_client_errno(client));
            return;
        }
        publish();
    }

private:
    // Lost when the daemon went away or the host name is being (re)registered: the entry
    // group comes back once the client runs again.
    void releaseHandles(bool lost) override
    {
        releaseGroup();
        if (lost)
            m_established = false;
    }

    static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata)
    {
        auto* self = static_cast<AvahiRegistration*>(userdata);
        if (self->m_group && g != self->m_group)
            return;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->m_established = true;
            self->report(dnssd::State::ready, {});
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            self->m_group = g;
            self->rename();
            avahi_entry_group_reset(g);
            self->publish();
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->m_group = g;
            self->fail(avahi_client_errno(avahi_entry_group_get_client(g)));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    void rename()
    {
        const QByteArray current = m_name.toUtf8();
        char* next = avahi_alternative_service_name(current.constData());
        m_name = QString::fromUtf8(next);
        avahi_free(next);
        QMetaObject::invokeMethod(this, [this, n = m_name] { emit renamed(n); }, Qt::QueuedConnection);
    }

    void publish()
    {
        AvahiStringList* txt = nullptr;
        for (auto it = m_info.txt.crbegin(); it != m_info.txt.crend(); ++it) {
            const QByteArray entry = it->first + '=' + it->second;
            txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const uint8_t*>(entry.constData()),
                                                  size_t(entry.size()));
        }
        const QByteArray type = m_info.type.toUtf8();
        const QByteArray domain = utf8OrNull(m_info.domain);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QByteArray name = m_name.toUtf8();
            const int r = avahi_entry_group_add_service_strlst(m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                               AvahiPublishFlags(0), name.constData(),
                                                               type.constData(), cstrOrNull(domain), nullptr,
                                                               m_info.port, txt);
            if (r == AVAHI_ERR_COLLISION) {
                rename();
                continue;
            }
            if (r < 0) {
                avahi_string_list_free(txt);
                fail(r);
                return;
            }
            break;
        }
        avahi_string_list_free(txt);
        const int r = avahi_entry_group_commit(m_group);
        if (r < 0)
            fail(r);
    }

    void releaseGroup()
    {
        if (m_group) {
            avahi_entry_group_free(m_group);
            m_group = nullptr;
        }
    }

    dnssd::ServiceInfo m_info;
    QString m_name;
    AvahiEntryGroup* m_group = nullptr;
    bool m_established = false;
};

// ---------------------------------------------------------------------------------------

class AvahiBrowser final : public AvahiObject<dnssd::Browser> {
public:
    AvahiBrowser(AvahiBackend* backend, const QString& type, const QString& domain)
        : AvahiObject(backend), m_type(type), m_domain(domain)
    {
    }
    ~AvahiBrowser() override
    {
        releaseHandles(false);
        detach();
    }

    void clientRunning() override
    {
        if (m_cancelled || m_failed || m_browser)
            return;
        AvahiClient* client = m_backend ? m_backend->runningClient() : nullptr;
        if (!client)
            return;
        const QByteArray type = m_type.toUtf8();
        const QByteArray domain = utf8OrNull(m_domain);
        m_browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.constData(),
                                              cstrOrNull(domain), AvahiLookupFlags(0),
                                              &AvahiBrowser::browseCallback, this);
        if (!m_browser) {
            fail(avahi_client_errno(client));
            return;
        }
        report(dnssd::State::ready, {});
    }

private:
    struct Sighting {
        dnssd::ServiceResult result;
        AvahiServiceResolver* resolver = nullptr;
        bool reported = false;
    };

    static QString key(AvahiIfIndex iface, AvahiProtocol proto, const char* name, const char* type,
                       const char* domain)
    {
        return QString::number(iface) + QLatin1Char('/') + QString::number(proto) + QLatin1Char('/')
            + QString::fromUtf8(name) + QLatin1Char('\x1f') + QString::fromUtf8(type) + QLatin1Char('\x1f')
            + QString::fromUtf8(domain);
    }

    static void browseCallback(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol proto,
                               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                               AvahiLookupResultFlags flags, void* userdata)
    {
        auto* self = static_cast<AvahiBrowser*>(userdata);
        if (b != self->m_browser && self->m_browser)
            return;
        switch (event) {
        case AVAHI_BROWSER_NEW: self->sightingNew(iface, proto, name, type, domain, flags); break;
        case AVAHI_BROWSER_REMOVE: self->sightingRemoved(iface, proto, name, type, domain); break;
        case AVAHI_BROWSER_FAILURE:
            self->m_browser = b;
            self->fail(avahi_client_errno(avahi_service_browser_get_client(b)));
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    void sightingNew(AvahiIfIndex iface, AvahiProtocol proto, const char* name, const char* type,
                     const char* domain, AvahiLookupResultFlags flags)
    {
        const QString k = key(iface, proto, name, type, domain);
        if (m_sightings.contains(k))
            return;
        Sighting s;
        s.result.name = QString::fromUtf8(name);
        s.result.type = QString::fromUtf8(type);
        s.result.domain = QString::fromUtf8(domain);
        s.result.interfaceIndex = iface;
        char ifname[IF_NAMESIZE] = {};
        if (iface >= 0 && if_indextoname(unsigned(iface), ifname))
            s.result.interfaceName = QString::fromUtf8(ifname);
        s.result.protocol = proto == AVAHI_PROTO_INET ? dnssd::Protocol::ipv4
            : proto == AVAHI_PROTO_INET6                ? dnssd::Protocol::ipv6
                                                        : dnssd::Protocol::unspecified;
        s.result.isOwn = flags & AVAHI_LOOKUP_RESULT_OUR_OWN;
        AvahiClient* client = m_backend ? m_backend->runningClient() : nullptr;
        if (client) {
            auto* ctx = new ResolveContext{this, k};
            s.resolver = avahi_service_resolver_new(client, iface, proto, name, type, domain, AVAHI_PROTO_UNSPEC,
                                                    AvahiLookupFlags(0), &AvahiBrowser::resolveCallback, ctx);
            if (s.resolver)
                m_contexts.insert(s.resolver, ctx);
            else
                delete ctx;
        }
        const bool unresolved = !s.resolver;
        m_sightings.insert(k, s);
        if (unresolved)
            publishSighting(k);
    }

    void sightingRemoved(AvahiIfIndex iface, AvahiProtocol proto, const char* name, const char* type,
                         const char* domain)
    {
        const QString k = key(iface, proto, name, type, domain);
        auto it = m_sightings.find(k);
        if (it == m_sightings.end())
            return;
        Sighting s = *it;
        m_sightings.erase(it);
        freeResolver(s.resolver);
        if (s.reported)
            post({dnssd::BrowseChange{dnssd::BrowseChange::Kind::removed, s.result}});
    }

    struct ResolveContext {
        AvahiBrowser* browser;
        QString key;
    };

    static void resolveCallback(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                const char*, const char*, const char*, const char* host, const AvahiAddress* a,
                                uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata)
    {
        auto* ctx = static_cast<ResolveContext*>(userdata);
        AvahiBrowser* self = ctx->browser;
        auto it = self->m_sightings.find(ctx->key);
        if (it == self->m_sightings.end() || it->resolver != r)
            return;
        if (event == AVAHI_RESOLVER_FOUND) {
            dnssd::ServiceResult& res = it->result;
            dnssd::TxtRecord record;
            for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
                const QByteArray entry(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                                       qsizetype(avahi_string_list_get_size(l)));
                const qsizetype eq = entry.indexOf('=');
                record.append(eq < 0 ? qMakePair(entry, QByteArray()) : qMakePair(entry.left(eq), entry.mid(eq + 1)));
            }
            QHostAddress address;
            if (a) {
                char buf[AVAHI_ADDRESS_STR_MAX] = {};
                avahi_address_snprint(buf, sizeof buf, a);
                address = QHostAddress(QString::fromLatin1(buf));
                if (a->proto == AVAHI_PROTO_INET6 && !res.interfaceName.isEmpty()
                    && address.isLinkLocal())
                    address.setScopeId(res.interfaceName);
            }
            const bool same = res.txt == record && res.hostName == QString::fromUtf8(host) && res.address == address
                && res.port == port;
            res.txt = record;
            res.hostName = QString::fromUtf8(host);
            res.address = address;
            res.port = port;
            if (it->reported && same)
                return;
            self->publishSighting(ctx->key);
        } else {
            // Could not be resolved: the sighting still counts, without its TXT record.
            const QString key = ctx->key; // freeing the resolver frees ctx
            self->freeResolver(it->resolver);
            it->resolver = nullptr;
            if (!it->reported)
                self->publishSighting(key);
        }
    }

    void publishSighting(const QString& k)
    {
        auto it = m_sightings.find(k);
        if (it == m_sightings.end())
            return;
        const auto kind = it->reported ? dnssd::BrowseChange::Kind::changed : dnssd::BrowseChange::Kind::added;
        it->reported = true;
        post({dnssd::BrowseChange{kind, it->result}});
    }

    void freeResolver(AvahiServiceResolver* r)
    {
        if (!r)
            return;
        delete m_contexts.take(r);
        avahi_service_resolver_free(r);
    }

    // Once lost, sightings seen so far can no longer be followed: they are reported removed.
    void releaseHandles(bool lost) override
    {
        QList<dnssd::BrowseChange> removed;
        for (auto it = m_sightings.begin(); it != m_sightings.end(); ++it) {
            if (it->resolver)
                freeResolver(it->resolver);
            if (it->reported)
                removed.append({dnssd::BrowseChange::Kind::removed, it->result});
        }
        m_sightings.clear();
        if (m_browser) {
            avahi_service_browser_free(m_browser);
            m_browser = nullptr;
        }
        if (lost && !removed.isEmpty())
            post(removed);
    }

    void post(const QList<dnssd::BrowseChange>& changes)
    {
        QMetaObject::invokeMethod(this, [this, changes] { emit resultsChanged(changes); }, Qt::QueuedConnection);
    }

    QString m_type, m_domain;
    AvahiServiceBrowser* m_browser = nullptr;
    QHash<QString, Sighting> m_sightings;
    QHash<AvahiServiceResolver*, ResolveContext*> m_contexts;
};

// ---------------------------------------------------------------------------------------

AvahiBackend::AvahiBackend(QObject* parent) : QObject(parent)
{
    m_waiting = daemonDown(AVAHI_ERR_NO_DAEMON);
    m_reconnect.setSingleShot(true);
    m_reconnect.setInterval(2000);
    connect(&m_reconnect, &QTimer::timeout, this, [this] {
        // Tried again only while someone needs the daemon; a new object tries at once.
        if (!m_client && (!m_registrations.isEmpty() || !m_browsers.isEmpty()))
            connectClient();
    });
    connectClient();
}

AvahiBackend::~AvahiBackend()
{
    // Objects still alive lose their Avahi handles before the client frees them.
    const auto regs = m_registrations;
    for (auto* r : regs)
        r->clientDown(false, avahiError(AVAHI_ERR_DISCONNECTED));
    const auto browsers = m_browsers;
    for (auto* b : browsers)
        b->clientDown(false, avahiError(AVAHI_ERR_DISCONNECTED));
    dropClient();
}

AvahiBackend* AvahiBackend::shared()
{
    static AvahiBackend* instance = new AvahiBackend;
    return instance;
}

std::unique_ptr<dnssd::Registration> AvahiBackend::createRegistration(const dnssd::ServiceInfo& info)
{
    return std::make_unique<AvahiRegistration>(this, info);
}

std::unique_ptr<dnssd::Browser> AvahiBackend::createBrowser(const QString& type, const QString& domain)
{
    return std::make_unique<AvahiBrowser>(this, type, domain);
}

AvahiClient* AvahiBackend::runningClient() const
{
    return m_running ? m_client : nullptr;
}

dnssd::Error AvahiBackend::waitingReason() const
{
    return m_waiting;
}

void AvahiBackend::attachObject(QObject* o)
{
    if (auto* r = dynamic_cast<AvahiRegistration*>(o)) {
        if (!m_registrations.contains(r))
            m_registrations.append(r);
    } else if (auto* b = dynamic_cast<AvahiBrowser*>(o)) {
        if (!m_browsers.contains(b))
            m_browsers.append(b);
    }
    if (!m_client && !m_reconnect.isActive())
        connectClient();
}

void AvahiBackend::detachObject(QObject* o)
{
    // Compared as QObject: o is only one of the two kinds, and may be mid-destruction.
    m_registrations.removeIf([o](AvahiRegistration* r) { return static_cast<QObject*>(r) == o; });
    m_browsers.removeIf([o](AvahiBrowser* b) { return static_cast<QObject*>(b) == o; });
}

namespace {
void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata)
{
    static_cast<AvahiBackend*>(userdata)->onClientState(c, int(state));
}
} // namespace

void AvahiBackend::connectClient()
{
    int error = 0;
    m_running = false;
    AvahiClient* c = avahi_client_new(m_poll.poll(), AVAHI_CLIENT_NO_FAIL, &clientCallback, this, &error);
    if (!c) {
        // No system bus either: try again later.
        m_waiting = daemonDown(error);
        notifyDown(false, m_waiting);
        m_reconnect.start();
        return;
    }
    m_client = c;
    if (avahi_client_get_state(c) == AVAHI_CLIENT_S_RUNNING && !m_running) {
        m_running = true;
        notifyRunning();
    }
}

void AvahiBackend::dropClient()
{
    m_running = false;
    if (m_client) {
        avahi_client_free(m_client);
        m_client = nullptr;
    }
}

void AvahiBackend::onClientState(AvahiClient* c, int state)
{
    if (m_client && c != m_client)
        return;
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        if (!m_client)
            m_client = c; // reported from inside avahi_client_new
        if (!m_running) {
            m_running = true;
            notifyRunning();
        }
        break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        // The host name is being registered: services come back once it runs again.
        m_running = false;
        for (auto* r : QList<AvahiRegistration*>(m_registrations))
            r->clientDown(false, avahiError(AVAHI_ERR_BAD_STATE));
        break;
    case AVAHI_CLIENT_CONNECTING:
        m_running = false;
        m_waiting = daemonDown(AVAHI_ERR_NO_DAEMON);
        notifyDown(false, m_waiting);
        break;
    case AVAHI_CLIENT_FAILURE: {
        const int code = avahi_client_errno(c);
        m_running = false;
        m_waiting = daemonDown(code);
        notifyDown(false, m_waiting);
        // The daemon or the bus went away (or never answered): a fresh client waits for
        // it to come back. Never freed from inside its own callback.
        QMetaObject::invokeMethod(this, [this, c] {
            if (m_client == c) {
                dropClient();
                connectClient();
            }
        }, Qt::QueuedConnection);
        break;
    }
    }
}

void AvahiBackend::notifyRunning()
{
    for (auto* r : QList<AvahiRegistration*>(m_registrations))
        r->clientRunning();
    for (auto* b : QList<AvahiBrowser*>(m_browsers))
        b->clientRunning();
}

void AvahiBackend::notifyDown(bool failed, const dnssd::Error& error)
{
    for (auto* r : QList<AvahiRegistration*>(m_registrations))
        r->clientDown(failed, error);
    for (auto* b : QList<AvahiBrowser*>(m_browsers))
        b->clientDown(failed, error);
}
