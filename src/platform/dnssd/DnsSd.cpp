/*
 * Helpers for the DNS-SD value types: cutting UTF-8 text safely, formatting an error, looking up a
 * TXT key, and deciding whether two results are the same sighting.
 */
#include "platform/dnssd/DnsSd.h"

namespace dnssd {

QString truncateUtf8(const QString& text, int maxBytes)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= maxBytes)
        return text;
    // Example: "añ" with maxBytes 2 encodes as 61 C3 B1; bytes[2] is a continuation byte, so cut
    // steps back to 1 and the result is "a".
    qsizetype cut = maxBytes;
    // Step back over continuation bytes to the start of the character that does not fit.
    while (cut > 0 && (uchar(bytes[cut]) & 0xC0) == 0x80)
        --cut;
    return QString::fromUtf8(bytes.constData(), cut);
}

QString Error::description() const
{
    return message + QStringLiteral(" (") + QString::number(code) + QLatin1Char(')');
}

std::optional<QByteArray> ServiceResult::txtValue(const QByteArray& key) const
{
    if (!txt)
        return std::nullopt;
    for (const auto& [k, v] : *txt) {
        // Keys match case-insensitively, and the first matching pair wins, so any later duplicates
        // are ignored.
        if (k.compare(key, Qt::CaseInsensitive) == 0)
            return v;
    }
    return std::nullopt;
}

bool ServiceResult::sameSighting(const ServiceResult& o) const
{
    // Resolved data, interfaceName and isOwn are not compared, so a re-resolved sighting still
    // matches its earlier report.
    return name == o.name && type == o.type && domain == o.domain && interfaceIndex == o.interfaceIndex
        && protocol == o.protocol;
}

} // namespace dnssd
