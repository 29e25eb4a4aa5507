/*
 * Builds the auth configuration from built-in provider defaults overlaid with a JSON object.
 * load() turns a missing, unreadable or malformed file into the defaults, and otherwise calls
 * fromJson(). fromJson() starts from defaults(), checks each top-level member, hands each provider
 * object to overlayProvider() and the browser sign-in members to overlayBrowserSignIn(). A member
 * of the wrong type or value keeps its default and adds its dotted path to problems, while the
 * other members still apply.
 */
#include "platform/auth/AuthConfig.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QUrl>

namespace {

ProviderConfig googleDefaults()
{
    ProviderConfig p;
    // Both issuer spellings, with and without the scheme, are accepted. raw is seeded with the
    // endpoints so that members of the same name in the file replace them.
    p.issuers = {QStringLiteral("https://accounts.google.com"), QStringLiteral("accounts.google.com")};
    p.algorithms = {crypto::JwsAlgorithm::RS256};
    p.jwksUri = QStringLiteral("https://www.googleapis.com/oauth2/v3/certs");
    p.raw = {{"authorization_endpoint", "https://accounts.google.com/o/oauth2/v2/auth"},
             {"token_endpoint", "https://oauth2.googleapis.com/token"}};
    return p;
}

ProviderConfig appleDefaults()
{
    ProviderConfig p;
    p.issuers = {QStringLiteral("https://appleid.apple.com")};
    p.algorithms = {crypto::JwsAlgorithm::RS256};
    p.jwksUri = QStringLiteral("https://appleid.apple.com/auth/keys");
    p.raw = {{"authorization_endpoint", "https://appleid.apple.com/auth/authorize"},
             {"token_endpoint", "https://appleid.apple.com/auth/token"}};
    return p;
}

ProviderConfig customDefaults()
{
    // Custom tokens of the token-exchange backend: which issuer, audience and keys is
    // entirely a matter of configuration.
    ProviderConfig p;
    p.algorithms = {crypto::JwsAlgorithm::RS256};
    // Custom tokens name the account in "uid" and live at most 3600 seconds; issuers, client ids
    // and keys must come from the file.
    p.subjectClaim = QStringLiteral("uid");
    p.maxLifetimeSeconds = 3600;
    return p;
}

// Reads one string or an array of strings and drops empty strings: "" gives an empty list, and
// ["a", "", "b"] gives a, b. Any other type, or any non-string item, sets *ok false and returns an
// empty list, so the caller keeps its default.
QStringList textList(const QJsonValue& v, bool* ok)
{
    QStringList out;
    *ok = true;
    if (v.isString()) {
        if (!v.toString().isEmpty())
            out << v.toString();
        return out;
    }
    if (!v.isArray()) {
        *ok = false;
        return out;
    }
    for (const auto& item : v.toArray()) {
        if (!item.isString()) {
            *ok = false;
            return {};
        }
        if (!item.toString().isEmpty())
            out << item.toString();
    }
    return out;
}

void overlayProvider(ProviderConfig& p, const QJsonObject& o, const QString& name, QStringList& problems)
{
    // Every member, known or not, goes into raw first, so the sign-in flows see the file's
    // endpoints even where a typed field below rejects its value.
    for (auto it = o.begin(); it != o.end(); ++it)
        p.raw.insert(it.key(), it.value());
    auto problem = [&](const char* member) {
        problems << QStringLiteral("providers.%1.%2").arg(name, QLatin1String(member));
    };
    bool ok = true;
    if (o.contains(QLatin1String("client_id"))) {
        const auto ids = textList(o.value(QLatin1String("client_id")), &ok);
        ok ? void(p.clientIds = ids) : problem("client_id");
    }
    if (o.contains(QLatin1String("issuers"))) {
        const auto list = textList(o.value(QLatin1String("issuers")), &ok);
        ok ? void(p.issuers = list) : problem("issuers");
    }
    if (o.contains(QLatin1String("algorithms"))) {
        const auto names = textList(o.value(QLatin1String("algorithms")), &ok);
        QList<crypto::JwsAlgorithm> algs;
        // One unknown name fails the whole member: ["RS256", "XX1"] keeps the previous list and
        // reports providers.<name>.algorithms.
        for (const auto& n : names) {
            if (auto a = crypto::jwsAlgorithmFromName(n))
                algs << *a;
            else
                ok = false;
        }
        ok ? void(p.algorithms = algs) : problem("algorithms");
    }
    auto text = [&](const char* member, QString& target) {
        const auto v = o.value(QLatin1String(member));
        if (v.isUndefined())
            return;
        v.isString() ? void(target = v.toString()) : problem(member);
    };
    text("jwks_uri", p.jwksUri);
    text("jwks_file", p.jwksFile);
    text("subject_claim", p.subjectClaim);
    if (o.contains(QLatin1String("jwks"))) {
        const auto v = o.value(QLatin1String("jwks"));
        v.isObject() ? void(p.jwks = v.toObject()) : problem("jwks");
    }
    if (o.contains(QLatin1String("max_lifetime_seconds"))) {
        const auto v = o.value(QLatin1String("max_lifetime_seconds"));
        // A negative or non-numeric value is reported. A fraction is truncated, so 90.7 gives 90.
        v.isDouble() && v.toDouble() >= 0 ? void(p.maxLifetimeSeconds = qint64(v.toDouble()))
                                          : problem("max_lifetime_seconds");
    }
}

// -- Sign-in with the real providers --
void overlayBrowserSignIn(AuthConfig& c, const QJsonObject& o)
{
    const auto text = [&](const QJsonObject& from, const char* member, QString& target, const QString& path) {
        const auto v = from.value(QLatin1String(member));
        if (v.isUndefined())
            return;
        v.isString() ? void(target = v.toString()) : void(c.problems << path);
    };
    // A providers member that is not an object gives an empty object here, so nothing is read;
    // fromJson has already reported it.
    const QJsonObject providers = o.value(QLatin1String("providers")).toObject();
    text(providers.value(QLatin1String("google")).toObject(), "client_secret", c.google.clientSecret,
         QStringLiteral("providers.google.client_secret"));
    const auto zoho = providers.value(QLatin1String("zoho"));
    if (zoho.isObject()) {
        text(zoho.toObject(), "client_id", c.zoho.clientId, QStringLiteral("providers.zoho.client_id"));
        text(zoho.toObject(), "token_exchange_url", c.zoho.tokenExchangeUrl,
             QStringLiteral("providers.zoho.token_exchange_url"));
    } else if (!zoho.isUndefined()) {
        c.problems << QStringLiteral("providers.zoho");
    }
}

} // namespace

AuthConfig AuthConfig::defaults()
{
    AuthConfig c;
    c.google = googleDefaults();
    c.apple = appleDefaults();
    c.custom = customDefaults();
    return c;
}

AuthConfig AuthConfig::fromJson(const QJsonObject& o)
{
    AuthConfig c = defaults();
    c.raw = o;
    if (o.contains(QLatin1String("backend"))) {
        const auto v = o.value(QLatin1String("backend"));
        if (v.isString() && (v.toString() == QLatin1String("embedded") || v.toString() == QLatin1String("remote")))
            c.backend = v.toString();
        else
            c.problems << QStringLiteral("backend");
    }
    if (o.contains(QLatin1String("server_url"))) {
        // One URL, or a list of the same cloud's servers to try in turn.
        const QJsonValue v = o.value(QLatin1String("server_url"));
        const bool listed = v.isArray();
        // A single value is wrapped in a one-element array so both forms share the loop, and a
        // non-string entry gives an empty URL and fails. From a list of a wss URL and an https
        // URL, the first is kept and server_url[1] is reported.
        const QJsonArray urls = listed ? v.toArray() : QJsonArray{v};
        for (qsizetype i = 0; i < urls.size(); ++i) {
            const QUrl url(urls[i].toString(), QUrl::StrictMode);
            // Only TLS: the connection carries tokens and passwords.
            if (urls[i].isString() && url.isValid() && url.scheme() == QLatin1String("wss") && !url.host().isEmpty())
                c.serverUrls.append(url);
            else
                c.problems << (listed ? QStringLiteral("server_url[%1]").arg(i) : QStringLiteral("server_url"));
        }
    }
    if (o.contains(QLatin1String("ca_file"))) {
        const auto v = o.value(QLatin1String("ca_file"));
        v.isString() ? void(c.caFile = v.toString()) : void(c.problems << QStringLiteral("ca_file"));
    }
    // This is skipped only when a single server_url value was already reported. A list whose
    // entries all failed gets both its indexed problems and this one.
    if (c.backend == QLatin1String("remote") && c.serverUrls.isEmpty() && !c.problems.contains(QStringLiteral("server_url")))
        c.problems << QStringLiteral("server_url (missing)");
    // This needs the backend settled: emulated providers default to on for embedded and off for
    // remote, unless the file sets a boolean.
    c.allowEmulatedProviders = c.backend == QLatin1String("embedded");
    if (o.contains(QLatin1String("allow_emulated_providers"))) {
        const auto v = o.value(QLatin1String("allow_emulated_providers"));
        v.isBool() ? void(c.allowEmulatedProviders = v.toBool())
                   : void(c.problems << QStringLiteral("allow_emulated_providers"));
    }
    if (o.contains(QLatin1String("accounts_file"))) {
        const auto v = o.value(QLatin1String("accounts_file"));
        v.isString() ? void(c.accountsFile = v.toString()) : void(c.problems << QStringLiteral("accounts_file"));
    }
    const auto providers = o.value(QLatin1String("providers"));
    if (providers.isObject()) {
        const QJsonObject p = providers.toObject();
        const std::pair<const char*, ProviderConfig*> named[] = {
            {"google", &c.google}, {"apple", &c.apple}, {"custom", &c.custom}};
        for (const auto& [name, target] : named) {
            const auto v = p.value(QLatin1String(name));
            if (v.isObject())
                overlayProvider(*target, v.toObject(), QLatin1String(name), c.problems);
            else if (!v.isUndefined())
                c.problems << QStringLiteral("providers.%1").arg(QLatin1String(name));
        }
    } else if (!providers.isUndefined()) {
        c.problems << QStringLiteral("providers");
    }
    // Runs last, for the members overlayProvider does not type: google's client_secret and the
    // zoho entry.
    overlayBrowserSignIn(c, o);
    return c;
}

AuthConfig AuthConfig::load(const QString& path)
{
    QFile f(path);
    // A missing file is not a problem; only a file that exists but cannot be opened or parsed is
    // reported.
    if (!f.exists())
        return defaults();
    if (!f.open(QIODevice::ReadOnly)) {
        AuthConfig c = defaults();
        c.problems << QStringLiteral("the file cannot be read");
        return c;
    }
    QJsonParseError err{};
    const auto doc = QJsonDocument::fromJson(f.readAll(), &err);
    // A document whose top level is not an object, such as an array, is refused like a parse
    // error.
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        AuthConfig c = defaults();
        c.problems << QStringLiteral("the file is not a JSON object");
        return c;
    }
    return fromJson(doc.object());
}

QString AuthConfig::defaultPath()
{
    // GenericConfigLocation is the per-user configuration directory shared by applications, so the
    // relative part names the file itself.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/brelvo/auth.json");
}
