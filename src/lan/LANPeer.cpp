/*
 * Builds and prints the two kinds of endpoint, and a peer's log description. service() and
 * hostPort() fill only their own kind's fields and leave the rest at their defaults, so the
 * field-by-field equality tells the kinds apart.
 */
#include "lan/LANPeer.h"

LANEndpoint LANEndpoint::service(const QString& name, const QString& type, const QString& domain,
                                 const QString& interfaceName)
{
    LANEndpoint e;
    e.m_kind = Kind::service;
    e.m_name = name;
    e.m_type = type;
    e.m_domain = domain;
    e.m_interface = interfaceName;
    return e;
}

LANEndpoint LANEndpoint::hostPort(const QHostAddress& host, quint16 port)
{
    LANEndpoint e;
    e.m_kind = Kind::hostPort;
    bool mapped = false;
    const quint32 v4 = host.toIPv4Address(&mapped);
    e.m_host = mapped && host.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress(v4) : host;
    e.m_port = port;
    return e;
}

QString LANEndpoint::description() const
{
    switch (m_kind) {
    case Kind::none:
        return QStringLiteral("(none)");
    case Kind::service: {
        // An empty domain becomes "local", and a final dot is added. Name "a", type "_t._tcp" and
        // domain "" give "a._t._tcp.local.".
        QString d = m_domain.isEmpty() ? QStringLiteral("local") : m_domain;
        if (!d.endsWith(QLatin1Char('.')))
            d += QLatin1Char('.');
        QString s = m_name + QLatin1Char('.') + m_type + QLatin1Char('.') + d;
        if (!m_interface.isEmpty())
            s += QLatin1Char('%') + m_interface;
        return s;
    }
    case Kind::hostPort:
        // The brackets keep the port's colon apart from the colons of the IPv6 address.
        if (m_host.protocol() == QAbstractSocket::IPv6Protocol)
            return QLatin1Char('[') + m_host.toString() + QStringLiteral("]:") + QString::number(m_port);
        return m_host.toString() + QLatin1Char(':') + QString::number(m_port);
    }
    // Only a value outside Kind reaches this line.
    return {};
}

bool LANEndpoint::operator==(const LANEndpoint& o) const
{
    // The unused fields of each kind stay at their defaults, so comparing all of them is the same
    // as comparing only the kind's own fields.
    return m_kind == o.m_kind && m_name == o.m_name && m_type == o.m_type && m_domain == o.m_domain
        && m_interface == o.m_interface && m_host == o.m_host && m_port == o.m_port;
}

QString LANPeer::debugDescription() const
{
    return QStringLiteral("LANPeer(userId: ") + userId + QStringLiteral(", service: ") + serviceName
        + QStringLiteral(", connected: ") + (isConnected ? QStringLiteral("true") : QStringLiteral("false"))
        + QStringLiteral(", version: ") + appVersion + QStringLiteral(")");
}
