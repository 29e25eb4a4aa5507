#pragma once
// A throw-away TLS identity for https test servers on 127.0.0.1: a fresh key and a
// self-signed certificate for "127.0.0.1", written to a CA file the client side trusts.
#include "platform/crypto/Certificate.h"
#include "platform/crypto/Key.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

#include <optional>

struct TestTls {
    QSslConfiguration server; // for LocalHttpServer
    QString caFile;           // the certificate, for the client's CA setting

    static std::optional<TestTls> make(const QString& dir)
    {
        const auto key = crypto::Key::generate(crypto::KeyType::EcP256);
        if (!key)
            return std::nullopt;
        const auto pem = crypto::selfSignedCertificatePem(*key, QStringLiteral("127.0.0.1"), 2);
        if (!pem)
            return std::nullopt;
        TestTls tls;
        tls.caFile = dir + QStringLiteral("/test-ca.pem");
        QFile f(tls.caFile);
        if (!f.open(QIODevice::WriteOnly) || f.write(*pem) != pem->size())
            return std::nullopt;
        tls.server = QSslConfiguration::defaultConfiguration();
        tls.server.setLocalCertificate(QSslCertificate(*pem, QSsl::Pem));
        tls.server.setPrivateKey(QSslKey(key->privatePem(), QSsl::Ec, QSsl::Pem));
        tls.server.setPeerVerifyMode(QSslSocket::VerifyNone);
        return tls;
    }
};
