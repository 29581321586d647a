/*
 * Sends requests to the backend's /rest/v1 table API and returns the raw answer bodies. The static
 * helpers build query parameters, each a column paired with an operator-prefixed value. Each
 * wrapper turns its arguments into a method, path, filters, Prefer header and optional body, then
 * passes them to call(). call() adds Accept, builds the URL, sends through BackendHttp, and
 * returns the body of a 2xx answer or logs and throws. The only state is the BackendHttp
 * reference.
 */
#include "TableClient.h"

#include "BackendErrors.h"
#include "BackendHttp.h"
#include "GatewayLog.h"

// Only a reference is kept, so the BackendHttp must outlive this client.
TableClient::TableClient(BackendHttp &http) : m_http(http)
{
}

QueryEncoding::Parameter TableClient::eq(const QString &column, const QString &value)
{
    return {column, QueryEncoding::eq(value)};
}

QueryEncoding::Parameter TableClient::in(const QString &column, const QStringList &values)
{
    return {column, QueryEncoding::in(values)};
}

QueryEncoding::Parameter TableClient::gt(const QString &column, const QString &value)
{
    // Unlike eq and in, the value does not pass through QueryEncoding: gt("week", "10") gives
    // {"week", "gt.10"}.
    return {column, QStringLiteral("gt.") + value};
}

std::optional<QueryEncoding::Parameter> TableClient::ilike(const QString &column, const QString &literal)
{
    const auto value = QueryEncoding::ilikeLiteral(literal);
    // No parameter at all comes back, so the caller must choose between leaving the filter out and
    // not querying.
    if (!value)
        return std::nullopt;
    return QueryEncoding::Parameter{column, *value};
}

static QByteArray preferReturn(TableClient::Return returning)
{
    return returning == TableClient::Return::representation ? QByteArrayLiteral("return=representation")
                                                            : QByteArrayLiteral("return=minimal");
}

QCoro::Task<QByteArray> TableClient::call(QByteArray method, QString what, QString path, Filters query,
                                          QList<QPair<QByteArray, QByteArray>> headers, std::optional<RequestBody> body,
                                          QByteArray bearer, std::optional<qint64> answerLimit)
{
    // Prepended so that it comes before the caller's Prefer header; every request asks for JSON
    // whatever its method.
    headers.prepend(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
    // Query parameters are appended in list order, so select's "select=*" comes first.
    const QUrl url = QueryEncoding::withQuery(m_http.configuration().endpoint(path), query);
    HttpAnswer answer = co_await m_http.send(method, url, bearer, headers, std::move(body), answerLimit);
    // Any status outside 200–299 is treated as a failure, redirects and informational codes
    // included.
    if (answer.status < 200 || answer.status >= 300) {
        // The thrown error is built from status and body; the message in the log line is parsed
        // from the body a second time.
        const SupabaseError error = BackendErrors::fromTableAnswer(answer.status, answer.body);
        // Method, table, status, code and message only: never the details or the query.
        qCWarning(lcGateway).noquote() << QStringLiteral("[SupabaseManager] ❌ %1 %2: %3 %4 %5")
                                           .arg(QString::fromLatin1(method), what)
                                           .arg(answer.status)
                                           .arg(error.serverCode(), BackendErrors::parse(answer.body).message);
        // Thrown inside the coroutine, it reaches whoever awaits the returned task.
        throw error;
    }
    // Moved on, so that the caller holds the one copy of a large answer.
    co_return std::move(answer.body);
}

// The wrappers build every argument as a named value before handing it to the
// coroutine: GCC 12 mishandles brace-initialised arguments of coroutine calls.
using Headers = QList<QPair<QByteArray, QByteArray>>;

static QString tablePath(const QString &table)
{
    return QStringLiteral("/rest/v1/") + table;
}

QCoro::Task<QByteArray> TableClient::select(QString table, Filters filters, QByteArray bearer,
                                            std::optional<qint64> answerLimit)
{
    // Asks for every column; the caller's filters follow it in the query.
    filters.prepend(QueryEncoding::Parameter(QStringLiteral("select"), QStringLiteral("*")));
    const Headers headers;
    const std::optional<QByteArray> body;
    return call(QByteArray("GET"), table, tablePath(table), filters, headers, body, bearer, answerLimit);
}

QCoro::Task<QByteArray> TableClient::insert(QString table, QByteArray body, Return returning, QByteArray bearer)
{
    const Filters query;
    Headers headers;
    headers.append(qMakePair(QByteArray("Prefer"), preferReturn(returning)));
    const std::optional<QByteArray> payload(std::move(body));
    return call(QByteArray("POST"), table, tablePath(table), query, headers, payload, bearer);
}

QCoro::Task<QByteArray> TableClient::upsert(QString table, RequestBody body, QString onConflict, Return returning,
                                            QByteArray bearer)
{
    Filters query;
    // With an empty onConflict no parameter is sent, and the backend uses its own conflict target.
    if (!onConflict.isEmpty())
        query.append(QueryEncoding::Parameter(QStringLiteral("on_conflict"), onConflict));
    Headers headers;
    // merge-duplicates turns a conflicting row into an update of the existing one rather than an
    // error; Return::minimal gives "resolution=merge-duplicates,return=minimal".
    headers.append(qMakePair(QByteArray("Prefer"), "resolution=merge-duplicates," + preferReturn(returning)));
    const std::optional<RequestBody> payload(std::move(body));
    return call(QByteArray("POST"), table, tablePath(table), query, headers, payload, bearer);
}

QCoro::Task<QByteArray> TableClient::update(QString table, Filters filters, QByteArray body, Return returning,
                                            QByteArray bearer)
{
    Headers headers;
    headers.append(qMakePair(QByteArray("Prefer"), preferReturn(returning)));
    const std::optional<QByteArray> payload(std::move(body));
    return call(QByteArray("PATCH"), table, tablePath(table), filters, headers, payload, bearer);
}

QCoro::Task<QByteArray> TableClient::remove(QString table, Filters filters, Return returning, QByteArray bearer)
{
    Headers headers;
    headers.append(qMakePair(QByteArray("Prefer"), preferReturn(returning)));
    // DELETE carries no body; the filters alone pick the rows.
    const std::optional<QByteArray> payload;
    return call(QByteArray("DELETE"), table, tablePath(table), filters, headers, payload, bearer);
}

QCoro::Task<QByteArray> TableClient::rpc(QString function, QByteArray body, QByteArray bearer)
{
    const Filters query;
    const Headers headers;
    const std::optional<QByteArray> payload(std::move(body));
    // The function name also serves as `what`, the label in the error log line.
    return call(QByteArray("POST"), function, QStringLiteral("/rest/v1/rpc/") + function, query, headers, payload,
                bearer);
}
