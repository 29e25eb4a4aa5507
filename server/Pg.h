#pragma once
// A thin, synchronous wrapper over one libpq connection: parameters as text or bytes,
// results in binary form, errors as values.
#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

struct pg_conn;
struct pg_result;

struct PgParam {
    QByteArray value;
    bool binary = false;
    bool null = false;

    static PgParam text(const QString& s) { return {s.toUtf8(), false, false}; }
    static PgParam bytes(const QByteArray& b) { return {b, true, false}; }
    static PgParam integer(qint64 n) { return {QByteArray::number(n), false, false}; }
    static PgParam boolean(bool b) { return {b ? QByteArrayLiteral("t") : QByteArrayLiteral("f"), false, false}; }
    static PgParam none() { return {{}, false, true}; }
};

class PgResult {
public:
    PgResult() = default;
    explicit PgResult(pg_result* r, QString error);

    bool ok() const { return m_error.isEmpty(); }
    const QString& error() const { return m_error; }
    int rows() const;
    bool isNull(int row, int col) const;
    QString text(int row, int col) const;
    QByteArray bytes(int row, int col) const;
    qint64 integer(int row, int col) const; // int8, int4 or int2 columns
    bool boolean(int row, int col) const;

private:
    std::shared_ptr<pg_result> m_result;
    QString m_error;
};

struct PgNotice {
    QString channel;
    QString payload;
};

class Pg {
public:
    Pg() = default;
    ~Pg();
    Pg(const Pg&) = delete;
    Pg& operator=(const Pg&) = delete;

    bool connect(const QString& dsn, QString* error);
    // Runs one statement. A broken connection is made anew (and the statement tried once more)
    // when no transaction was open; a transaction that broke with it fails every statement
    // until its ROLLBACK or COMMIT.
    PgResult exec(const char* sql, const QList<PgParam>& params = {});
    bool run(const char* sql) { return exec(sql).ok(); }
    // Several statements without parameters (schema set-up).
    bool script(const char* sql, QString* error = nullptr);
    // Runs `ddl` in one transaction, one server of the database at a time (servers starting
    // together would otherwise trip over each other's CREATE ... IF NOT EXISTS).
    bool schema(const char* ddl, QString* error = nullptr);
    int socket() const;
    bool connected() const;
    // LISTENs on `channel` now and again on every new link after a reset.
    bool listen(const char* channel);
    // Whether this link listens on `channel` (false when the database cannot be reached).
    bool listening(const char* channel);
    // Notifications received so far, consumed. Those that came with a statement's result
    // are kept too, and `noticed` runs when a statement brought some.
    QList<PgNotice> takeNotifications();
    std::function<void()> noticed;
    // Runs after each try to make the link anew, whether it worked or not: its socket changed
    // (none while it is down), and notifications may have been lost.
    std::function<void()> relinked;

private:
    pg_result* send(const char* sql, const std::function<pg_result*()>& once, QString* error);
    void reset();
    bool drainNotices();
    void collectNotices();

    pg_conn* m_conn = nullptr;
    QList<QByteArray> m_channels;
    QList<PgNotice> m_notices;
    bool m_openTx = false; // a transaction was open after the last statement
};
