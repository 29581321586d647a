#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

struct pg_conn;
struct pg_result;

// What PostgreSQL said when a statement failed. detail may repeat values: it goes
// into the error body like the hosted service does, but never into a log line.
struct PgError
{
    QByteArray sqlstate;
    QString message;
    QString detail;
    QString hint;
};

using PgParam = std::optional<QByteArray>; // nullopt is SQL NULL; text format

class PgResult
{
public:
    PgResult() = default;
    explicit PgResult(pg_result *result);

    int rows() const;
    bool isNull(int row, int column) const;
    QByteArray value(int row, int column) const;
    QString text(int row, int column) const { return QString::fromUtf8(value(row, column)); }
    qint64 affectedRows() const; // INSERT/UPDATE/DELETE without RETURNING

private:
    std::shared_ptr<pg_result> m_result;
};

// One libpq connection, used from one thread. Every value goes as a bound
// parameter; the SQL text passed in is built from fixed names only.
class PgConnection
{
public:
    explicit PgConnection(QByteArray conninfo);
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    bool open(QString *error);

    // Runs one statement. On failure returns nullopt and fills error; a lost
    // connection is reported with SQLSTATE 08006 and reopened on the next call.
    std::optional<PgResult> exec(const QByteArray &sql, const QList<PgParam> &params, PgError *error);
    std::optional<PgResult> exec(const QByteArray &sql, PgError *error) { return exec(sql, {}, error); }

    // Runs one statement and hands the first column of each row to onRow as the
    // row arrives, without gathering the result first. When onRow returns false
    // the statement is abandoned and the connection closed (its transaction with
    // it); the result is then false with SQLSTATE 57014.
    bool stream(const QByteArray &sql, const QList<PgParam> &params, const std::function<bool(QByteArrayView)> &onRow,
                PgError *error);

private:
    bool ensureOpen(PgError *error);
    bool send(const QByteArray &sql, const QList<PgParam> &params, PgError *error);
    // Reads every result of the statement sent last, handing each successful one
    // to take until the first failure; the rest are only drained. take returns
    // false to stop reading (it must then have closed the connection).
    // (status is libpq's ExecStatusType; raw is result's own handle.)
    bool readResults(const std::function<bool(const PgResult &result, pg_result *raw, int status)> &take,
                     PgError *error);

    QByteArray m_conninfo;
    pg_conn *m_conn = nullptr;
};

// begin … commit; rolls back when it goes out of scope without commit().
class PgTransaction
{
public:
    explicit PgTransaction(PgConnection &connection) : m_connection(connection) { }
    ~PgTransaction();
    bool begin(PgError *error);
    bool commit(PgError *error);
    void rollback();

private:
    PgConnection &m_connection;
    bool m_open = false;
};
