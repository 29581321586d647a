/*
 * Wraps libpq. PgConnection opens on first use and sends each statement with text parameters. It
 * collects the results either whole (exec) or one row at a time (stream). PgResult shares one
 * result handle, so copies stay valid and PQclear runs once when the last copy goes. PgTransaction
 * issues begin, commit and rollback on one connection. Failures come back as PgError, with 08006
 * standing for a connection that is lost or could not be made.
 */
#include "PgConnection.h"

#include <libpq-fe.h>
#include <vector>

// PQclear is the deleter, so the result is freed when the last PgResult sharing it is destroyed.
PgResult::PgResult(pg_result *result) : m_result(result, PQclear)
{
}

int PgResult::rows() const
{
    // A default-constructed PgResult has no handle and reads as zero rows with every cell NULL.
    return m_result ? PQntuples(m_result.get()) : 0;
}

bool PgResult::isNull(int row, int column) const
{
    return !m_result || PQgetisnull(m_result.get(), row, column);
}

QByteArray PgResult::value(int row, int column) const
{
    if (isNull(row, column))
        return {};
    // Copies exactly PQgetlength bytes rather than relying on a terminating NUL.
    return QByteArray(PQgetvalue(m_result.get(), row, column), PQgetlength(m_result.get(), row, column));
}

qint64 PgResult::affectedRows() const
{
    // PQcmdTuples gives the count as text, and an empty string for commands that report none;
    // toLongLong turns that into 0.
    return m_result ? QByteArray(PQcmdTuples(m_result.get())).toLongLong() : 0;
}

PgConnection::PgConnection(QByteArray conninfo) : m_conninfo(std::move(conninfo))
{
}

PgConnection::~PgConnection()
{
    if (m_conn)
        PQfinish(m_conn);
}

bool PgConnection::open(QString *error)
{
    PgError pgError;
    if (ensureOpen(&pgError))
        return true;
    if (error)
        *error = pgError.message;
    return false;
}

bool PgConnection::ensureOpen(PgError *error)
{
    if (m_conn && PQstatus(m_conn) == CONNECTION_OK)
        return true;
    // A connection whose status is no longer OK is finished before reconnecting, so its handle is
    // not leaked.
    if (m_conn) {
        PQfinish(m_conn);
        m_conn = nullptr;
    }
    m_conn = PQconnectdb(m_conninfo.constData());
    // The handle from a failed PQconnectdb is kept in m_conn to read its message. It is finished
    // on the next attempt or in the destructor.
    if (PQstatus(m_conn) != CONNECTION_OK) {
        *error = PgError{"08006", QString::fromUtf8(PQerrorMessage(m_conn)).trimmed(), {}, {}};
        return false;
    }
    // Timestamps come back in UTC, as from the hosted service.
    PGresult *result = PQexec(m_conn, "set timezone to 'UTC'");
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!ok) {
        *error = PgError{"08006", QString::fromUtf8(PQerrorMessage(m_conn)).trimmed(), {}, {}};
        return false;
    }
    return true;
}

namespace {

// With a SQLSTATE, the server's fields are copied. A null result or one without a SQLSTATE is
// reported as a lost connection.
void fillError(pg_result *raw, PgError *error)
{
    if (raw && PQresultErrorField(raw, PG_DIAG_SQLSTATE)) {
        auto field = [raw](int code) { return QString::fromUtf8(PQresultErrorField(raw, code)); };
        *error = PgError{QByteArray(PQresultErrorField(raw, PG_DIAG_SQLSTATE)), field(PG_DIAG_MESSAGE_PRIMARY),
                         field(PG_DIAG_MESSAGE_DETAIL), field(PG_DIAG_MESSAGE_HINT)};
    } else {
        *error = PgError{"08006", QStringLiteral("the database connection was lost"), {}, {}};
    }
}

} // namespace

bool PgConnection::send(const QByteArray &sql, const QList<PgParam> &params, PgError *error)
{
    // Text parameters end at the first NUL byte, and PostgreSQL text cannot hold
    // one: refuse such a value instead of sending a shortened one.
    for (const PgParam &param : params) {
        if (param && param->contains('\0')) {
            *error = PgError{"22021", QStringLiteral("invalid byte sequence for encoding \"UTF8\": 0x00"), {}, {}};
            return false;
        }
    }
    // The NUL check runs first, so a refused parameter never opens a connection.
    if (!ensureOpen(error))
        return false;

    std::vector<const char *> values;
    std::vector<int> lengths;
    values.reserve(params.size());
    lengths.reserve(params.size());
    for (const PgParam &param : params) {
        // A null pointer is how libpq receives SQL NULL. The lengths only matter for binary
        // parameters, and every parameter here is text.
        values.push_back(param ? param->constData() : nullptr);
        lengths.push_back(param ? int(param->size()) : 0);
    }
    if (!PQsendQueryParams(m_conn, sql.constData(), int(params.size()), nullptr, values.data(), lengths.data(), nullptr,
                           0)) {
        *error = PgError{"08006", QStringLiteral("the database connection was lost"), {}, {}};
        return false;
    }
    return true;
}

bool PgConnection::readResults(const std::function<bool(const PgResult &result, pg_result *raw, int status)> &take,
                               PgError *error)
{
    bool failed = false;
    // m_conn is null once stream's callback has closed the connection, which ends the loop.
    while (m_conn) {
        PGresult *raw = PQgetResult(m_conn);
        if (!raw)
            break;
        PgResult result(raw);
        // After a failure the remaining results are still fetched and freed, because PQgetResult
        // must reach null before the connection takes another statement.
        if (failed)
            continue;
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE) {
            // take returning false has closed the connection, so nothing is left to drain.
            if (!take(result, raw, status))
                return false;
        } else {
            fillError(raw, error);
            failed = true;
        }
    }
    return !failed;
}

std::optional<PgResult> PgConnection::exec(const QByteArray &sql, const QList<PgParam> &params, PgError *error)
{
    if (!send(sql, params, error))
        return std::nullopt;
    // One statement gives one result; the loop collects it and the end marker.
    std::optional<PgResult> outcome;
    const bool succeeded = readResults(
        [&outcome](const PgResult &result, pg_result *, int) {
            // One statement yields one successful result; the null end marker is not passed to
            // take.
            outcome = result;
            return true;
        },
        error);
    if (!succeeded)
        return std::nullopt;
    // Success with no result at all is treated as a lost connection, so callers get either a
    // result or an error.
    if (!outcome)
        *error = PgError{"08006", QStringLiteral("the database connection was lost"), {}, {}};
    return outcome;
}

bool PgConnection::stream(const QByteArray &sql, const QList<PgParam> &params,
                          const std::function<bool(QByteArrayView)> &onRow, PgError *error)
{
    if (!send(sql, params, error))
        return false;
    // Single-row mode has to be set right after sending and before the first PQgetResult.
    PQsetSingleRowMode(m_conn);
    return readResults(
        [this, &onRow, error](const PgResult &, pg_result *raw, int status) {
            // Rows arrive as PGRES_SINGLE_TUPLE. The final zero-row PGRES_TUPLES_OK only marks the
            // end and is passed over.
            if (status != PGRES_SINGLE_TUPLE)
                return true;
            // Only the first column is handed on. Callers select one text column per row.
            if (onRow(QByteArrayView(PQgetvalue(raw, 0, 0), PQgetlength(raw, 0, 0))))
                return true;
            // The rest is not wanted: dropping the connection is the quickest
            // way to stop the statement and end its transaction.
            PQfinish(m_conn);
            m_conn = nullptr;
            *error = PgError{"57014", QStringLiteral("the reader went away"), {}, {}};
            return false;
        },
        error);
}

PgTransaction::~PgTransaction()
{
    // Rolls back only if begin succeeded and neither commit nor rollback has run.
    rollback();
}

bool PgTransaction::begin(PgError *error)
{
    // m_open is set only by a successful begin, so commit and rollback never send anything outside
    // a transaction.
    m_open = m_connection.exec("begin", error).has_value();
    return m_open;
}

bool PgTransaction::commit(PgError *error)
{
    if (!m_open)
        return false;
    // m_open is cleared before sending commit, so the destructor does not roll back a second time
    // whatever the outcome.
    m_open = false;
    if (m_connection.exec("commit", error))
        return true;
    PgError ignored;
    // The rollback's own error is dropped; the commit's error is the one returned.
    m_connection.exec("rollback", &ignored);
    return false;
}

void PgTransaction::rollback()
{
    if (!m_open)
        return;
    m_open = false;
    PgError ignored;
    m_connection.exec("rollback", &ignored);
}
