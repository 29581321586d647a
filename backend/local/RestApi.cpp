/*
 * Serves tables and one function under /rest/v1. handle identifies the caller from the bearer
 * token and turns path, query and Prefer into one parameterised statement. run executes it in a
 * transaction after setting the role and request.jwt.claims, so database policies see who is
 * calling. Row-returning statements put their rows in a CTE r and aggregate them to a count and a
 * JSON text body. A GET that can stream and wants an array is instead sent row by row. Token,
 * parse and PostgreSQL errors all become a RestError and then a JSON body whose status comes from
 * the SQLSTATE.
 */
#include "RestApi.h"

#include "Jwt.h"
#include "PgConnection.h"
#include "RestQuery.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Accept asking for a single object instead of an array. wantsObject matches it as a substring, so
// parameters after it still count.
constexpr QByteArrayView kObjectMediaType = "application/vnd.pgrst.object+json";

struct Caller
{
    bool anonymous = true;
    // Anonymous callers get the fixed {"role":"anon"}. Signed-in callers get their verified
    // claims.
    QByteArray claims; // compact JSON for request.jwt.claims
};

HttpReply errorReply(const RestError &error)
{
    QJsonObject body;
    body.insert(QStringLiteral("code"), QString::fromLatin1(error.code));
    // An empty details or hint is sent as JSON null, not as "".
    body.insert(QStringLiteral("details"), error.details.isEmpty() ? QJsonValue() : QJsonValue(error.details));
    body.insert(QStringLiteral("hint"), error.hint.isEmpty() ? QJsonValue() : QJsonValue(error.hint));
    body.insert(QStringLiteral("message"), error.message);
    HttpReply reply = HttpReply::json(error.status, body);
    reply.errorCode = error.code;
    return reply;
}

// The hosted service's mapping from SQLSTATE to HTTP status.
int statusForSqlState(const QByteArray &state, bool anonymous)
{
    if (state == "23503" || state == "23505")
        return 409;
    // The same refusal is 401 for an anonymous caller and 403 for a signed-in one.
    if (state == "42501")
        return anonymous ? 401 : 403;
    if (state == "42883" || state == "42P01")
        return 404;
    if (state == "P0001")
        return 400;
    // "PT" plus three digits names the status itself: "PT404" gives 404. "PTabc" or "PT999" gives
    // 500.
    if (state.size() == 5 && state.startsWith("PT")) {
        bool ok = false;
        const int status = state.mid(2).toInt(&ok);
        if (ok && status >= 100 && status <= 599)
            return status;
        return 500;
    }
    // Checked after the exact codes, so "P0001" is still 400 although it starts with "P0".
    // Anything matched nowhere is 400.
    if (state == "42P17" || state.startsWith("P0") || state.startsWith("XX") || state.startsWith("25")
        || state.startsWith("40") || state.startsWith("57"))
        return 500;
    if (state.startsWith("08") || state.startsWith("53"))
        return 503;
    return 400;
}

RestError fromPg(const PgError &error, bool anonymous)
{
    return RestError{statusForSqlState(error.sqlstate, anonymous), error.sqlstate, error.message, error.detail,
                     error.hint};
}

// Who is calling: no bearer or the anon key is anonymous; anything else must be
// a valid, unexpired token of a signed-in user.
std::variant<Caller, RestError> identify(const HttpRequest &request, const ServerConfig &config)
{
    const QByteArray token = request.bearerToken();
    // An anon key sent as bearer counts the same as no token, compared in constant time.
    if (token.isEmpty() || Jwt::constantTimeEquals(token, config.anonKey))
        return Caller{true, R"({"role":"anon"})"};

    const auto verified = Jwt::verify(token, config.jwtSecret);
    // A correctly signed token whose role is anything other than authenticated is refused the same
    // way as a bad signature.
    if (!verified || verified->claims.value(QStringLiteral("role")).toString() != QStringLiteral("authenticated"))
        return RestError{401, "PGRST301", QStringLiteral("JWT could not be verified"), {}, {}};
    const QJsonValue exp = verified->claims.value(QStringLiteral("exp"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A missing or non-numeric exp counts as expired, and so does exp equal to now. With now =
    // 1000, exp 1000 is refused and exp 1001 passes.
    if (!exp.isDouble() || qint64(exp.toDouble()) <= now)
        return RestError{401, "PGRST303", QStringLiteral("JWT expired"), {}, {}};
    const QJsonValue iat = verified->claims.value(QStringLiteral("iat"));
    // iat is optional. It may lie up to 30 seconds ahead: with now = 1000, iat 1030 passes and
    // 1031 is refused.
    if (iat.isDouble() && qint64(iat.toDouble()) > now + 30)
        return RestError{401, "PGRST303", QStringLiteral("JWT issued at future"), {}, {}};
    return Caller{false, verified->payload};
}

bool wantsObject(const HttpRequest &request)
{
    return request.header("accept").contains(kObjectMediaType);
}

// The statement's rows as JSON: an array, or for the one-object media type the
// single element. Expects the statement's rows in a CTE named r.
QByteArray aggregate(bool object)
{
    // Counts every row but keeps only element 0. run refuses any count other than 1, so the body
    // is used only for exactly one row.
    if (object)
        return " select s.n, (s.a -> 0)::text from (select count(*) as n, json_agg(r) as a from r) as s";
    // json_agg over no rows is null, so coalesce turns an empty result into "[]".
    return " select count(*), coalesce(json_agg(r), '[]'::json)::text from r";
}

struct Statement
{
    QByteArray sql;
    QList<PgParam> params;
    bool returnsRows = true; // the (count, body) shape of aggregate(); else a plain command
};

struct Outcome
{
    qint64 count = 0;
    QByteArray body;
};

bool setCaller(PgConnection &connection, const Caller &caller, PgError *error)
{
    const QByteArray role = caller.anonymous ? "set local role anon" : "set local role authenticated";
    // Both settings are local to the transaction, so they end with it and never carry over to the
    // next request on the pooled connection.
    return connection.exec(role, error)
        && connection.exec("select set_config('request.jwt.claims', $1, true)", {caller.claims}, error);
}

std::variant<Outcome, RestError> run(PgConnection &connection, const Caller &caller, const Statement &statement,
                                     bool object)
{
    PgError error;
    PgTransaction transaction(connection);
    // Each early return destroys transaction, which rolls back whatever was begun.
    if (!transaction.begin(&error))
        return fromPg(error, caller.anonymous);
    if (!setCaller(connection, caller, &error))
        return fromPg(error, caller.anonymous);

    const auto result = connection.exec(statement.sql, statement.params, &error);
    if (!result)
        return fromPg(error, caller.anonymous);

    Outcome outcome;
    if (statement.returnsRows) {
        // The aggregate shape is one row: column 0 the count, column 1 the body.
        outcome.count = result->value(0, 0).toLongLong();
        outcome.body = result->value(0, 1);
    } else {
        // Without RETURNING there is no row, so the count comes from the command tag.
        outcome.count = result->affectedRows();
    }
    // The check runs before commit. A PATCH or DELETE that touches 0 or 2 rows under the object
    // type is rolled back and changes nothing; 2 rows give "The result contains 2 rows".
    if (object && outcome.count != 1) {
        transaction.rollback();
        return RestError{406,
                         "PGRST116",
                         QStringLiteral("JSON object requested, multiple (or no) rows returned"),
                         QStringLiteral("The result contains %1 rows").arg(outcome.count),
                         {}};
    }
    if (!transaction.commit(&error))
        return fromPg(error, caller.anonymous);
    return outcome;
}

// A select whose rows go out as a JSON array while PostgreSQL returns them, so
// a large answer starts at once and is never held whole. The status is decided
// by the first row: an error before it is an ordinary error reply; after it the
// body can only break off.
HttpReply streamRows(PgConnection &connection, const Caller &caller, const Statement &statement, ReplyStream &stream)
{
    PgError error;
    PgTransaction transaction(connection);
    if (!transaction.begin(&error) || !setCaller(connection, caller, &error))
        return errorReply(fromPg(error, caller.anonymous));

    // Nothing is sent yet. Status and headers go out only with the first row, so an error before
    // it can still be an ordinary error reply.
    HttpReply reply = HttpReply::json(200, QByteArray());
    bool started = false;
    bool clientGone = false;
    const bool ok = connection.stream(
        statement.sql, statement.params,
        [&](QByteArrayView row) {
            if (!started) {
                started = true;
                reply.streamed = true;
                // Returning false from the callback makes stream close the connection, which also
                // ends the transaction.
                if (!stream.start(reply.status, reply.headers) || !stream.write("[")) {
                    clientGone = true;
                    return false;
                }
            } else if (!stream.write(",")) {
                clientGone = true;
                return false;
            }
            clientGone = !stream.write(row);
            return !clientGone;
        },
        &error);
    // No row was sent, so the reply is still an ordinary one: an error, or after commit a complete
    // "[]" body.
    if (!started) {
        if (!ok)
            return errorReply(fromPg(error, caller.anonymous));
        if (!transaction.commit(&error))
            return errorReply(fromPg(error, caller.anonymous));
        reply.body = "[]";
        return reply;
    }
    // Evaluated in order. Commit runs only if every row went out, and the closing "]" only after
    // commit, so a body ending in "]" means the transaction committed. Any failure here leaves a
    // body that breaks off, and is marked aborted.
    if (!ok || clientGone || !transaction.commit(&error) || !stream.write("]")) {
        reply.aborted = true;
        reply.errorCode = clientGone ? QByteArray("client_gone") : error.sqlstate;
    }
    return reply;
}

HttpReply rowsReply(int status, const Outcome &outcome, bool object)
{
    // The Content-Type says which shape the body has: the one-object type, or a JSON array.
    return HttpReply::json(status, outcome.body,
                           object ? "application/vnd.pgrst.object+json; charset=utf-8"
                                  : "application/json; charset=utf-8");
}

HttpReply callFunction(PgConnection &connection, const Caller &caller, const HttpRequest &request, const QString &name)
{
    const auto notFound = [&name](const QStringList &arguments) {
        return errorReply(RestError{404,
                                    "PGRST202",
                                    QStringLiteral("Could not find the function public.%1(%2) in the schema cache")
                                        .arg(name, arguments.join(QStringLiteral(", "))),
                                    {},
                                    {}});
    };
    QJsonParseError parseError;
    // An empty or whitespace-only body counts as {}.
    const QJsonDocument document = request.body.trimmed().isEmpty()
        ? QJsonDocument(QJsonObject())
        : QJsonDocument::fromJson(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return errorReply(RestError{400, "PGRST102", QStringLiteral("Empty or invalid json"), {}, {}});
    const QStringList arguments = document.object().keys();
    // Only join_shared_timeline with exactly one key, code, exists. {"x":1} gets 404 naming
    // "public.join_shared_timeline(x)".
    if (name != QLatin1String("join_shared_timeline") || arguments != QStringList{QStringLiteral("code")})
        return notFound(arguments);

    // The body goes as one json parameter and code is taken out in SQL. The leading 1 fills the
    // count column of the (count, body) shape run expects.
    const Statement statement{"select 1, public.join_shared_timeline(($1::json) ->> 'code')::text",
                              {document.toJson(QJsonDocument::Compact)},
                              true};
    // object is false, so run does not require a count of 1.
    const auto outcome = run(connection, caller, statement, false);
    if (const auto *error = std::get_if<RestError>(&outcome))
        return errorReply(*error);
    return HttpReply::json(200, std::get<Outcome>(outcome).body);
}

} // namespace

RestApi::RestApi(const ServerConfig &config, PgConnection &connection) : m_config(config), m_connection(connection)
{
}

HttpReply RestApi::handle(const HttpRequest &request, const QString &path, ReplyStream *stream)
{
    // The caller is checked before the path, so a bad token gets 401 even for an unknown table.
    const auto identified = identify(request, m_config);
    if (const auto *error = std::get_if<RestError>(&identified))
        return errorReply(*error);
    const Caller caller = std::get<Caller>(identified);

    if (path.startsWith(QLatin1String("rpc/"))) {
        if (request.method != "POST")
            return errorReply(RestError{405, "PGRST101", QStringLiteral("Only POST is supported here"), {}, {}});
        return callFunction(m_connection, caller, request, path.mid(4));
    }

    const TableInfo *table = findTable(path);
    if (!table) {
        return errorReply(
            RestError{404,
                      "PGRST205",
                      QStringLiteral("Could not find the table 'public.%1' in the schema cache").arg(path),
                      {},
                      {}});
    }

    const bool object = wantsObject(request);
    const Prefer prefer = parsePrefer(request.header("prefer"));
    const auto parsed = parseQuery(*table, request.queryItems(), request.method == "POST");
    if (const auto *error = std::get_if<RestError>(&parsed))
        return errorReply(*error);
    const ParsedQuery &query = std::get<ParsedQuery>(parsed);
    // Only the table name from TableInfo and quoted column names enter the SQL text. Every value
    // goes as a parameter.
    const QByteArray tableName = "public." + quotedName(table->name);

    if (query.isPaged() && request.method != "GET")
        return errorReply(RestError{400, "PGRST100", QStringLiteral("order, limit and offset are only for reads"), {}, {}});

    Statement statement;
    int successStatus = 200;
    bool hasBody = true;

    if (request.method == "GET") {
        if (!query.onConflict.isEmpty())
            return errorReply(RestError{400, "PGRST100", QStringLiteral("on_conflict is only for inserts"), {}, {}});
        const QByteArray where = whereClause(query.filters, statement.params);
        const QByteArray paging = pagingClause(query, statement.params);
        // The object form needs the row count before it can answer, so only array GETs stream.
        if (stream && !object) {
            // Each row as json_agg would write it, in the same order.
            statement.sql = "with r as (select t.* from " + tableName + " as t where " + where + paging
                + ") select row_to_json(r)::text from r" + orderClause(query.order, "r");
            return streamRows(m_connection, caller, statement, *stream);
        }
        statement.sql =
            "with r as (select t.* from " + tableName + " as t where " + where + paging + ")" + aggregate(object);
    } else if (request.method == "POST") {
        if (!query.filters.isEmpty())
            return errorReply(RestError{400, "PGRST100", QStringLiteral("filters are not allowed on insert"), {}, {}});
        const auto body = parseBody(*table, request.body, true);
        if (const auto *error = std::get_if<RestError>(&body))
            return errorReply(*error);
        const BodyRows &rows = std::get<BodyRows>(body);
        // Without a representation preference the insert answers 201 with no body.
        successStatus = 201;
        hasBody = prefer.representation;
        // With no rows, no statement runs. The object form then has no row to return, hence 406.
        if (rows.rowCount == 0) {
            // Nothing to insert: no statement, and no row for the one-object form.
            if (object)
                return errorReply(RestError{406,
                                            "PGRST116",
                                            QStringLiteral("JSON object requested, multiple (or no) rows returned"),
                                            QStringLiteral("The result contains 0 rows"),
                                            {}});
            return hasBody ? HttpReply::json(201, QByteArray("[]")) : HttpReply::empty(201);
        }
        if (rows.columns.isEmpty())
            return errorReply(RestError{400, "PGRST102", QStringLiteral("Empty or invalid json"), {}, {}});

        QList<QByteArray> columns;
        for (const QString &column : rows.columns)
            columns.append(quotedName(column));
        const QByteArray columnList = columns.join(", ");
        // The whole JSON array is $1. json_populate_recordset makes table-typed rows from it, and
        // only the listed columns are inserted, so the others take their defaults.
        statement.params.append(rows.jsonArray);
        QByteArray sql = "insert into " + tableName + " as t (" + columnList + ") select " + columnList
            + " from json_populate_recordset(null::" + tableName + ", $1::json)";
        // The conflict target is on_conflict if given, else the primary key. On a conflict every
        // inserted column is overwritten from excluded.
        if (prefer.mergeDuplicates) {
            QList<QByteArray> conflict;
            for (const QString &column : query.onConflict.isEmpty() ? table->primaryKey : query.onConflict)
                conflict.append(quotedName(column));
            QList<QByteArray> assignments;
            for (const QByteArray &column : std::as_const(columns))
                assignments.append(column + " = excluded." + column);
            sql += " on conflict (" + conflict.join(", ") + ") do update set " + assignments.join(", ");
        }
        if (hasBody) {
            statement.sql = "with r as (" + sql + " returning t.*)" + aggregate(object);
        } else {
            statement.sql = sql;
            statement.returnsRows = false;
        }
    } else if (request.method == "PATCH" || request.method == "DELETE") {
        const bool update = request.method == "PATCH";
        if (!query.onConflict.isEmpty())
            return errorReply(RestError{400, "PGRST100", QStringLiteral("on_conflict is only for inserts"), {}, {}});
        // PATCH and DELETE need at least one filter, so no request can change or delete every row
        // of a table.
        if (query.filters.isEmpty()) {
            return errorReply(RestError{400,
                                        "21000",
                                        update ? QStringLiteral("UPDATE requires a WHERE clause")
                                               : QStringLiteral("DELETE requires a WHERE clause"),
                                        {},
                                        {}});
        }
        hasBody = prefer.representation;
        // 200 when rows are returned, 204 when not.
        successStatus = hasBody ? 200 : 204;
        QByteArray sql;
        if (update) {
            const auto body = parseBody(*table, request.body, false);
            if (const auto *error = std::get_if<RestError>(&body))
                return errorReply(*error);
            const BodyRows &rows = std::get<BodyRows>(body);
            if (rows.columns.isEmpty())
                return errorReply(RestError{400, "PGRST102", QStringLiteral("Empty or invalid json"), {}, {}});
            // The body must be params[0] because the SQL names it $1. It is appended before
            // whereClause, so filter values come after it.
            statement.params.append(request.body);
            QList<QByteArray> assignments;
            for (const QString &column : rows.columns)
                assignments.append(quotedName(column) + " = b." + quotedName(column));
            const QByteArray where = whereClause(query.filters, statement.params);
            // json_populate_record makes one table-typed row b from the body. Only the columns the
            // body names are assigned.
            sql = "update " + tableName + " as t set " + assignments.join(", ")
                + " from json_populate_record(null::" + tableName + ", $1::json) as b where " + where;
        } else {
            const QByteArray where = whereClause(query.filters, statement.params);
            sql = "delete from " + tableName + " as t where " + where;
        }
        if (hasBody) {
            statement.sql = "with r as (" + sql + " returning t.*)" + aggregate(object);
        } else {
            statement.sql = sql;
            statement.returnsRows = false;
        }
    } else {
        return errorReply(RestError{405, "PGRST101", QStringLiteral("Unsupported HTTP method"), {}, {}});
    }

    const auto outcome = run(m_connection, caller, statement, object);
    if (const auto *error = std::get_if<RestError>(&outcome))
        return errorReply(*error);
    // Without a body the reply is 201 for insert and 204 for PATCH and DELETE, whatever the count.
    if (!hasBody)
        return HttpReply::empty(successStatus);
    return rowsReply(successStatus, std::get<Outcome>(outcome), object);
}
