/*
 * Maps Zoho region codes to accounts domains, holds the allow-list of published domains that
 * isKnownDomain checks, and escapes control characters in outside text for one-line logs.
 */
#include "platform/auth/ZohoRegions.h"

#include <QHash>

namespace zohoregions {

QString domainForLocation(const QString& location)
{
    static const QHash<QString, QString> regions{
        {QStringLiteral("us"), QStringLiteral("zoho.com")},
        {QStringLiteral("in"), QStringLiteral("zoho.in")},
        {QStringLiteral("eu"), QStringLiteral("zoho.eu")},
        {QStringLiteral("au"), QStringLiteral("zoho.com.au")},
        {QStringLiteral("jp"), QStringLiteral("zoho.jp")},
        {QStringLiteral("ca"), QStringLiteral("zohocloud.ca")},
    };
    // The lookup lowercases its input, so "EU" gives "zoho.eu", while unknown or empty codes give
    // "zoho.com". Each domain returned here is on the known list.
    return regions.value(location.toLower(), QStringLiteral("zoho.com"));
}

const QStringList& knownDomains()
{
    static const QStringList domains{
        QStringLiteral("zoho.com"),    QStringLiteral("zoho.eu"),      QStringLiteral("zoho.in"),
        QStringLiteral("zoho.com.au"), QStringLiteral("zoho.jp"),      QStringLiteral("zohocloud.ca"),
        QStringLiteral("zoho.sa"),     QStringLiteral("zoho.com.cn"), QStringLiteral("zoho.uk"),
    };
    return domains;
}

bool isKnownDomain(const QString& domain)
{
    // The match is exact and case-sensitive: "Zoho.com" is not known.
    return knownDomains().contains(domain);
}

QString escapeControls(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        // Backslashes are doubled so that a literal backslash followed by "n" in the text stays
        // distinct from an escaped newline.
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line
                 || c.category() == QChar::Separator_Paragraph || c.category() == QChar::Other_Format)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

} // namespace zohoregions
