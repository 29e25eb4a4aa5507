/*
 * Wraps one libpq connection behind synchronous calls. exec and script both go through send, which
 * remakes a broken link, retries once when no transaction was open, tracks whether a transaction
 * stays open and gathers notifications after each statement. reset relistens on every remembered
 * channel and then runs relinked. PgResult shares one result among its copies and reads cells in
 * binary form, since exec asks for binary results.
 */
#include "Pg.h"

#include <libpq-fe.h>

#include <QtEndian>

// Copies share the result; it is freed with PQclear when the last copy goes.
PgResult::PgResult(pg_result* r, QString error) : m_result(r, PQclear), m_error(std::move(error)) {}

int PgResult::rows() const
{
    return m_result ? PQntuples(m_result.get()) : 0;
}

bool PgResult::isNull(int row, int col) const
{
    // Without a result every cell counts as NULL, so bytes gives an empty array.
    return !m_result || PQgetisnull(m_result.get(), row, col);
}

QByteArray PgResult::bytes(int row, int col) const
{
    if (isNull(row, col))
        return {};
    return QByteArray(PQgetvalue(m_result.get(), row, col), PQgetlength(m_result.get(), row, col));
}

QString PgResult::text(int row, int col) const
{
    return QString::fromUtf8(bytes(row, col));
}

// Binary results give integers big-endian at the column's width: int4 bytes 00 00 01 00 give 256.
// Any other size, a NULL included, gives 0.
qint64 PgResult::integer(int row, int col) const
{
    const QByteArray b = bytes(row, col);
    switch (b.size()) {
    case 8: return qFromBigEndian<qint64>(b.constData());
    case 4: return qFromBigEndian<qint32>(b.constData());
    case 2: return qFromBigEndian<qint16>(b.constData());
    default: return 0;
    }
}

bool PgResult::boolean(int row, int col) const
{
    const QByteArray b = bytes(row, col);
    // A binary bool is a single byte.
    return b.size() == 1 && b[0] != 0;
}

Pg::~Pg()
{
    if (m_conn)
        PQfinish(m_conn);
}

bool Pg::connect(const QString& dsn, QString* error)
{
    if (m_conn)
        PQfinish(m_conn);
    m_conn = PQconnectdb(dsn.toUtf8().constData());
    // PQconnectdb returns a connection object even on failure; it stays in m_conn, and its error
    // text is reported.
    if (PQstatus(m_conn) != CONNECTION_OK) {
        if (error)
            *error = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
        return false;
    }
    // Server notices are dropped instead of going to libpq's default printer.
    PQsetNoticeProcessor(m_conn, [](void*, const char*) {}, nullptr);
    return true;
}

namespace {

// Whether `sql` ends the open transaction: ROLLBACK, or anything ending in COMMIT.
bool endsTransaction(const char* sql)
{
    const QByteArray s = QByteArray(sql).trimmed();
    // A script that ends with COMMIT counts; ROLLBACK only as the whole statement.
    return s == "ROLLBACK" || s.endsWith("COMMIT");
}

} // namespace

PGresult* Pg::send(const char* sql, const std::function<PGresult*()>& once, QString* error)
{
    // Taken before the statement runs: whether a transaction was open then decides both the retry
    // and the failure path.
    const bool open = m_openTx;
    if (PQstatus(m_conn) != CONNECTION_OK) {
        if (open) {
            // The transaction died with the link: its statements fail until it is ended.
            if (endsTransaction(sql))
                m_openTx = false;
            *error = QStringLiteral("the database connection was lost");
            return nullptr;
        }
        reset();
    }
    for (int attempt = 0;; ++attempt) {
        PGresult* r = once();
        collectNotices();
        const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        // Read only while the link is up; after a lost link the flag keeps its value, so the
        // statements that follow fail until the transaction is ended.
        if (PQstatus(m_conn) == CONNECTION_OK)
            m_openTx = PQtransactionStatus(m_conn) != PQTRANS_IDLE;
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
            return r;
        *error = QString::fromUtf8(r ? PQresultErrorMessage(r) : PQerrorMessage(m_conn)).trimmed();
        if (error->isEmpty())
            *error = QStringLiteral("database error");
        if (r)
            PQclear(r);
        // The link is up: an SQL error, which is not retried.
        if (PQstatus(m_conn) == CONNECTION_OK)
            return nullptr;
        // Only on the first try and outside a transaction; inside one, a new link would run the
        // statement outside it.
        if (attempt == 0 && !open) {
            reset(); // the server went away between statements: once more on a new link
            continue;
        }
        // Ending the broken transaction clears the flag, so the next statement may remake the
        // link.
        if (open && endsTransaction(sql))
            m_openTx = false;
        return nullptr;
    }
}

PgResult Pg::exec(const char* sql, const QList<PgParam>& params)
{
    if (!m_conn)
        return PgResult(nullptr, QStringLiteral("no database connection"));
    QList<const char*> values;
    QList<int> lengths, formats;
    for (const PgParam& p : params) {
        // A NULL parameter passes a null value pointer.
        values << (p.null ? nullptr : p.value.constData());
        lengths << int(p.value.size());
        formats << (p.binary ? 1 : 0);
    }
    QString error;
    PGresult* r = send(sql, [&] {
        // A null type array leaves the parameter types to the server; the final 1 asks for binary
        // results.
        return PQexecParams(m_conn, sql, int(params.size()), nullptr, values.constData(), lengths.constData(), formats.constData(), 1);
    }, &error);
    return PgResult(r, r ? QString() : error);
}

bool Pg::script(const char* sql, QString* error)
{
    if (!m_conn)
        return false;
    QString why;
    PGresult* r = send(sql, [&] { return PQexec(m_conn, sql); }, &why);
    if (r)
        PQclear(r);
    else if (error)
        *error = why;
    return r != nullptr;
}

bool Pg::schema(const char* ddl, QString* error)
{
    // The advisory lock lasts until the transaction ends, so servers run their schema one at a
    // time; any failed step rolls back.
    if (!run("BEGIN") || !run("SELECT pg_advisory_xact_lock(720524)") || !script(ddl, error) || !run("COMMIT")) {
        run("ROLLBACK");
        return false;
    }
    return true;
}

void Pg::reset()
{
    PQreset(m_conn);
    if (PQstatus(m_conn) == CONNECTION_OK) {
        // LISTEN belongs to a session, so each new link listens again on every remembered channel.
        m_openTx = false;
        for (const QByteArray& channel : std::as_const(m_channels))
            if (PGresult* r = PQexec(m_conn, ("LISTEN " + channel).constData()))
                PQclear(r);
    }
    // Runs even when the reset failed.
    if (relinked)
        relinked();
}

bool Pg::connected() const
{
    return m_conn && PQstatus(m_conn) == CONNECTION_OK;
}

bool Pg::listen(const char* channel)
{
    // Each channel is remembered once.
    if (!m_channels.contains(channel))
        m_channels << QByteArray(channel);
    return script(("LISTEN " + QByteArray(channel)).constData());
}

bool Pg::listening(const char* channel)
{
    const PgResult r = exec("SELECT 1 FROM pg_listening_channels() c WHERE c = $1", {PgParam::text(QString::fromUtf8(channel))});
    return r.ok() && r.rows() == 1;
}

bool Pg::drainNotices()
{
    const qsizetype before = m_notices.size();
    while (PGnotify* n = PQnotifies(m_conn)) {
        m_notices.append(PgNotice{QString::fromUtf8(n->relname), QString::fromUtf8(n->extra)});
        PQfreemem(n);
    }
    return m_notices.size() > before;
}

void Pg::collectNotices()
{
    if (drainNotices() && noticed)
        noticed();
}

int Pg::socket() const
{
    return m_conn ? PQsocket(m_conn) : -1;
}

QList<PgNotice> Pg::takeNotifications()
{
    if (m_conn) {
        // Reads what has arrived on the socket, so notifications that came while idle are queued.
        PQconsumeInput(m_conn);
        drainNotices();
    }
    return std::exchange(m_notices, {});
}
