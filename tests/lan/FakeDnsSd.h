/*
 * Stands in for the DNS-SD backend in tests. FakeDnsSd hands out a FakeRegistration or FakeBrowser
 * for each create call and keeps a QPointer to each one, so the test can reach the latest one and
 * drive it by hand. The test then calls report, becomeReadyAs or changes on that object. Each of
 * these posts its signal through a queued invocation, so listeners see it only once the event loop
 * runs. The sighting, added, changed and removed helpers build browse results and changes to feed
 * to a browser.
 */
#pragma once
// A DNS-SD backend the test drives by hand. Like the real one it reports queued.
#include "platform/dnssd/DnsSd.h"

#include <QList>
#include <QPointer>

class FakeRegistration : public dnssd::Registration {
public:
    explicit FakeRegistration(const dnssd::ServiceInfo& info) : info(info), name(info.name) {}
    void start() override { started = true; }
    void cancel() override
    {
        cancelled = true;
        report(dnssd::State::cancelled);
    }
    // Returns empty until a ready state has been reported, so a name set earlier is not exposed as
    // registered.
    QString registeredName() const override { return established ? name : QString(); }

    // Marks the registration established as soon as ready is reported, before the queued signal is
    // delivered. The lambda captures s and e by value, so they outlive this call.
    void report(dnssd::State s, const dnssd::Error& e = {})
    {
        if (s == dnssd::State::ready)
            established = true;
        QMetaObject::invokeMethod(this, [this, s, e] { emit stateChanged(s, e); }, Qt::QueuedConnection);
    }
    void becomeReadyAs(const QString& newName)
    {
        // The name is set before reporting, so registeredName already returns it when stateChanged
        // reaches listeners.
        name = newName;
        report(dnssd::State::ready);
    }

    dnssd::ServiceInfo info;
    QString name;
    bool started = false;
    bool cancelled = false;
    bool established = false;
};

class FakeBrowser : public dnssd::Browser {
public:
    explicit FakeBrowser(const QString& type) : type(type) {}
    void start() override { started = true; }
    void cancel() override
    {
        cancelled = true;
        report(dnssd::State::cancelled);
    }
    void report(dnssd::State s, const dnssd::Error& e = {})
    {
        QMetaObject::invokeMethod(this, [this, s, e] { emit stateChanged(s, e); }, Qt::QueuedConnection);
    }
    void changes(const QList<dnssd::BrowseChange>& c)
    {
        QMetaObject::invokeMethod(this, [this, c] { emit resultsChanged(c); }, Qt::QueuedConnection);
    }

    QString type;
    bool started = false;
    bool cancelled = false;
};

class FakeDnsSd : public dnssd::Backend {
public:
    std::unique_ptr<dnssd::Registration> createRegistration(const dnssd::ServiceInfo& info) override
    {
        auto r = std::make_unique<FakeRegistration>(info);
        registrations.append(r.get());
        return r;
    }
    std::unique_ptr<dnssd::Browser> createBrowser(const QString& type, const QString&) override
    {
        auto b = std::make_unique<FakeBrowser>(type);
        browsers.append(b.get());
        return b;
    }
    FakeRegistration* lastRegistration() const { return registrations.isEmpty() ? nullptr : registrations.last().data(); }
    FakeBrowser* lastBrowser() const { return browsers.isEmpty() ? nullptr : browsers.last().data(); }

    // A QPointer becomes null once its object is destroyed, so lastRegistration and lastBrowser
    // can return nullptr even when the list is not empty.
    QList<QPointer<FakeRegistration>> registrations;
    QList<QPointer<FakeBrowser>> browsers;
};

// A sighting of a service on one interface and protocol.
inline dnssd::ServiceResult sighting(const QString& name, std::optional<QByteArray> version = QByteArray("2.0"),
                                     int iface = 1, dnssd::Protocol proto = dnssd::Protocol::ipv4)
{
    dnssd::ServiceResult r;
    r.name = name;
    r.type = QStringLiteral("_talvek._tcp");
    r.domain = QStringLiteral("local");
    r.interfaceIndex = iface;
    r.interfaceName = QStringLiteral("eth%1").arg(iface);
    r.protocol = proto;
    // With no version, the TXT record keeps its default value, which gives a sighting without the
    // userId and version keys.
    if (version)
        r.txt = dnssd::TxtRecord{{"userId", "x"}, {"version", *version}};
    return r;
}

inline dnssd::BrowseChange added(const dnssd::ServiceResult& r) { return {dnssd::BrowseChange::Kind::added, r}; }
inline dnssd::BrowseChange changed(const dnssd::ServiceResult& r) { return {dnssd::BrowseChange::Kind::changed, r}; }
inline dnssd::BrowseChange removed(const dnssd::ServiceResult& r) { return {dnssd::BrowseChange::Kind::removed, r}; }
