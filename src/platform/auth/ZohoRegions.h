#pragma once
// Zoho's regions: the accounts domain of each region code a callback's "location" names, and
// the allow-list of the accounts domains Zoho publishes. A domain from outside (a callback's
// "accounts-server", a stored value, a request to the exchange) is used only when it is on
// the list, since it decides which host gets the sign-in and its code.
#include <QString>
#include <QStringList>

namespace zohoregions {

// The India region: the domain while no callback has named another.
inline constexpr const char* kDefaultDomain = "zoho.in";

// "us", "in", "eu", "au", "jp", "ca" (any case) to their domains; anything else: "zoho.com".
QString domainForLocation(const QString& location);
// The published accounts domains ("zoho.com", "zoho.eu", ...).
const QStringList& knownDomains();
bool isKnownDomain(const QString& domain);

// Control characters (and the backslash) of a text from outside written as escapes, so one
// log line stays one line.
QString escapeControls(const QString& text);

} // namespace zohoregions
