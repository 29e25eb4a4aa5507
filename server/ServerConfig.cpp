/*
 * Reads the server's JSON configuration into a default-built ServerConfig, collecting each broken
 * rule as a line in problems rather than stopping at the first. Absent keys keep their defaults.
 * Keys that are present with the wrong type or out of range are reported and also keep the
 * default.
 */
#include "ServerConfig.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <type_traits>

ServerConfig ServerConfig::load(const QString& path, QStringList* problems)
{
    ServerConfig c;
    QFile f(path);
    // An unreadable file, or a document that is not an object, returns the default-built config
    // with one problem, and none of the later checks run.
    if (!f.open(QIODevice::ReadOnly)) {
        problems->append(QStringLiteral("the configuration file %1 cannot be read").arg(path));
        return c;
    }
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (!doc.isObject()) {
        problems->append(QStringLiteral("the configuration is not a JSON object (%1)").arg(err.errorString()));
        return c;
    }
    const QJsonObject o = doc.object();
    // A string is taken. Any other present type, JSON null included, is reported. An absent key is
    // reported only when required, and in every failing case out keeps its prior value.
    auto text = [&](const char* key, QString& out, bool required) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isString())
            out = v.toString();
        else if (!v.isUndefined())
            problems->append(QStringLiteral("\"%1\" must be a text").arg(QLatin1String(key)));
        else if (required)
            problems->append(QStringLiteral("\"%1\" is missing").arg(QLatin1String(key)));
    };
    // The range check is inclusive and runs on the double before the cast to out's own type, so a
    // port of 65535.5 is rejected while 80.7 passes and becomes 80. Absent keys are skipped, and
    // bad values leave out unchanged.
    auto number = [&](const QJsonObject& from, const char* key, auto& out, double min, double max) {
        const QJsonValue v = from.value(QLatin1String(key));
        if (v.isUndefined())
            return;
        if (!v.isDouble() || v.toDouble() < min || v.toDouble() > max)
            problems->append(QStringLiteral("\"%1\" must be a number from %2 to %3").arg(QLatin1String(key)).arg(min).arg(max));
        else
            out = std::remove_reference_t<decltype(out)>(v.toDouble());
    };
    text("listen", c.listenAddress, false);
    number(o, "port", c.port, 0, 65535);
    text("cert_file", c.certFile, true);
    text("key_file", c.keyFile, true);
    text("database", c.database, true);
    text("public_url", c.publicUrl, false);
    text("issuer_key_file", c.issuerKeyFile, false);
    text("admin_token", c.adminToken, false);
    text("metrics_token", c.metricsToken, false);
    const QJsonValue emulated = o.value(QLatin1String("emulated_providers"));
    if (emulated.isBool())
        c.emulatedProviders = emulated.toBool();
    else if (!emulated.isUndefined())
        problems->append(QStringLiteral("\"emulated_providers\" must be true or false"));
    // Checked only after emulated_providers is read, since the issuer key is required only when
    // that flag is true.
    if (c.emulatedProviders && c.issuerKeyFile.isEmpty())
        problems->append(QStringLiteral("\"issuer_key_file\" is needed when emulated providers are on"));
    // A present auth value that is not an object becomes an empty object through toObject. Its own
    // problems are copied with an "auth: " prefix.
    if (o.contains(QLatin1String("auth"))) {
        c.auth = AuthConfig::fromJson(o.value(QLatin1String("auth")).toObject());
        for (const QString& p : std::as_const(c.auth.problems))
            problems->append(QStringLiteral("auth: ") + p);
    }
    const QJsonValue zoho = o.value(QLatin1String("zoho"));
    // Zoho sign-in needs an object here. Inside it, client id and secret must be non-empty, the
    // accounts URL must hold the %1 placeholder, and issuer_key_file must be set.
    if (zoho.isObject()) {
        const QJsonObject z = zoho.toObject();
        auto member = [&](const char* key, QString& out) {
            const QJsonValue v = z.value(QLatin1String(key));
            if (v.isString())
                out = v.toString();
            else if (!v.isUndefined())
                problems->append(QStringLiteral("\"zoho.%1\" must be a text").arg(QLatin1String(key)));
        };
        member("client_id", c.zohoClientId);
        member("client_secret", c.zohoClientSecret);
        member("accounts_url", c.zohoAccountsUrl);
        if (c.zohoClientId.isEmpty() || c.zohoClientSecret.isEmpty())
            problems->append(QStringLiteral("\"zoho\" needs \"client_id\" and \"client_secret\""));
        if (!c.zohoAccountsUrl.contains(QLatin1String("%1")))
            problems->append(QStringLiteral("\"zoho.accounts_url\" must hold %1 for the region's domain"));
        if (c.issuerKeyFile.isEmpty())
            problems->append(QStringLiteral("\"issuer_key_file\" is needed for Zoho sign-in"));
    } else if (!zoho.isUndefined()) {
        problems->append(QStringLiteral("\"zoho\" must be an object"));
    }
    const QJsonValue sync = o.value(QLatin1String("synchronous_commit"));
    if (sync.isBool())
        c.synchronousCommit = sync.toBool();
    else if (!sync.isUndefined())
        problems->append(QStringLiteral("\"synchronous_commit\" must be true or false"));
    // smtp and limits go through toObject, so a missing or non-object value gives an empty object
    // and every number inside keeps its default. smtp.host is assigned even when absent, so any
    // default becomes an empty text.
    const QJsonObject smtp = o.value(QLatin1String("smtp")).toObject();
    c.smtpHost = smtp.value(QLatin1String("host")).toString();
    number(smtp, "port", c.smtpPort, 1, 65535);
    if (smtp.contains(QLatin1String("from")))
        c.smtpFrom = smtp.value(QLatin1String("from")).toString();
    const QJsonObject limits = o.value(QLatin1String("limits")).toObject();
    // The bounds use shifts: 64 << 20 is 64 MiB, 1 << 20 is 1 MiB and 64 << 10 is 64 KiB.
    number(limits, "max_message_bytes", c.maxMessageBytes, 4096, 64 << 20);
    number(limits, "requests_per_second", c.requestsPerSecond, 0.01, 1e6);
    number(limits, "burst", c.burst, 1, 1e7);
    number(limits, "bytes_per_second", c.bytesPerSecond, 1024, 1e10);
    number(limits, "max_connections", c.maxConnections, 16, 1e7);
    number(limits, "max_connections_per_address", c.maxConnectionsPerAddress, 0, 1e7);
    number(limits, "handshakes_per_second", c.handshakesPerSecond, 1, 1e6);
    number(limits, "max_handshakes_waiting", c.maxHandshakesWaiting, 16, 1e7);
    number(limits, "max_handshakes_waiting_per_address", c.maxHandshakesWaitingPerAddress, 1, 1e7);
    number(limits, "max_buffered_bytes", c.maxBufferedBytes, 1 << 20, 1e12);
    number(limits, "max_buffered_bytes_per_client", c.maxBufferedBytesPerClient, 64 << 10, 1e12);
    number(limits, "sign_in_seconds", c.signInSeconds, 1, 3600);
    number(limits, "frame_seconds", c.frameSeconds, 1, 3600);
    number(limits, "max_listeners", c.maxListeners, 1, 1e6);
    number(limits, "max_query_documents", c.maxQueryDocuments, 10, 1e7);
    const QJsonValue proxies = o.value(QLatin1String("trusted_proxies"));
    if (proxies.isArray()) {
        for (const QJsonValue& p : proxies.toArray()) {
            const QString text = p.toString();
            if (!p.isString() || (QHostAddress::parseSubnet(text).first.isNull() && QHostAddress(text).isNull()))
                problems->append(QStringLiteral("\"trusted_proxies\" must list addresses or subnets (\"10.0.0.0/8\")"));
            else
                c.trustedProxies << text;
        }
    } else if (!proxies.isUndefined()) {
        problems->append(QStringLiteral("\"trusted_proxies\" must be a list of addresses or subnets"));
    }
    // These limits are still read from the limits object; the keys after them come from the top
    // level.
    number(limits, "sign_ups_at_once", c.signUpsAtOnce, 1, 1e6);
    number(limits, "sign_ups_at_once_per_address", c.signUpsAtOncePerAddress, 1, 1e6);
    number(limits, "mails_per_address_hour", c.mailsPerAddressHour, 1, 1e6);
    number(o, "access_token_seconds", c.accessTokenSeconds, 1, 86400);
    number(o, "refresh_token_seconds", c.refreshTokenSeconds, 60, 365 * 86400.0);
    number(o, "verification_seconds", c.verificationSeconds, 60, 365 * 86400.0);
    number(o, "password_iterations", c.passwordIterations, 1, 1e8);
    number(o, "hash_threads", c.hashThreads, 0, 1024);
    number(o, "clock_measure_seconds", c.clockMeasureSeconds, 0.1, 3600);
    number(o, "changes_kept", c.changesKept, 100, 1e9);
    // Offset and skew may be negative, up to one day either way in milliseconds.
    number(o, "clock_offset_ms", c.clockOffsetMs, -86400e3, 86400e3);
    number(o, "local_clock_skew_ms", c.localClockSkewMs, -86400e3, 86400e3);
    number(o, "shutdown_delay_ms", c.shutdownDelayMs, 0, 600e3);
    // Both tokens are optional, and an empty text counts as unset, but a set token shorter than 16
    // characters is rejected.
    if (!c.adminToken.isEmpty() && c.adminToken.size() < 16)
        problems->append(QStringLiteral("\"admin_token\" must be at least 16 characters"));
    if (!c.metricsToken.isEmpty() && c.metricsToken.size() < 16)
        problems->append(QStringLiteral("\"metrics_token\" must be at least 16 characters"));
    return c;
}
