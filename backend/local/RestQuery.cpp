/*
 * Turns the query string, Prefer header and JSON body of a table request into checked values and
 * pieces of SQL text. parseQuery checks each item against the fixed table list and builds a
 * ParsedQuery of filters, order, paging and conflict columns; whereClause and pagingClause then
 * render it. Those two share one params list and number each placeholder by params.size() at the
 * moment it is appended, so clauses built into the same list number on in call order. Column names
 * reach SQL only through quotedName after a lookup in the table list, while request values become
 * bound parameters.
 */
#include "RestQuery.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace {

// A function-local static built once on first use; findTable hands out pointers into it that stay
// valid for the rest of the program.
const QList<TableInfo> &tables()
{
    static const QList<TableInfo> list = {
        {QStringLiteral("shared_timelines"),
         {"id", "timeline_id", "name", "year", "language", "owner_id", "is_public", "share_code", "created_at",
          "updated_at"},
         {"id"}},
        {QStringLiteral("timeline_collaborators"),
         {"id", "shared_timeline_id", "user_id", "role", "joined_at"},
         {"id"}},
        {QStringLiteral("sync_cards"),
         {"id", "timeline_id", "week", "year", "timestamp", "notes", "image_data", "last_modified_by", "last_modified"},
         {"id"}},
    };
    return list;
}

// Malformed syntax gives 400 with PGRST100; unknown columns give 42703 instead, and body problems
// give PGRST102 or PGRST204.
RestError parseError(const QString &message, const QString &details = {})
{
    return RestError{400, "PGRST100", message, details, {}};
}

} // namespace

// Exact, case-sensitive comparison over the list; an unknown name gives nullptr.
const TableInfo *findTable(const QString &name)
{
    for (const TableInfo &table : tables()) {
        if (table.name == name)
            return &table;
    }
    return nullptr;
}

// Double quotes make the database take the name exactly as spelled, with its case kept.
QByteArray quotedName(const QString &knownName)
{
    // Names come from the table list only; they hold no quote characters.
    Q_ASSERT(!knownName.contains(QLatin1Char('"')));
    return '"' + knownName.toUtf8() + '"';
}

// Gives nullopt when the parentheses are missing, a quoted element is never closed, or a closing
// quote is followed by something other than a comma. For example "(a,"b,c")" yields a and b,c,
// because the comma inside the quotes is kept.
std::optional<QStringList> parseInList(const QString &text)
{
    if (text.size() < 2 || !text.startsWith(QLatin1Char('(')) || !text.endsWith(QLatin1Char(')')))
        return std::nullopt;
    const QString inner = text.mid(1, text.size() - 2);
    QStringList values;
    // "()" gives an empty list, which whereClause turns into false.
    if (inner.isEmpty())
        return values;

    qsizetype i = 0;
    while (true) {
        QString value;
        if (i < inner.size() && inner[i] == QLatin1Char('"')) {
            ++i;
            bool closed = false;
            while (i < inner.size()) {
                const QChar c = inner[i++];
                // A backslash takes the next character literally; a backslash as the last
                // character is rejected.
                if (c == QLatin1Char('\\')) {
                    if (i >= inner.size())
                        return std::nullopt;
                    value.append(inner[i++]);
                } else if (c == QLatin1Char('"')) {
                    closed = true;
                    break;
                } else {
                    value.append(c);
                }
            }
            if (!closed)
                return std::nullopt;
            if (i < inner.size() && inner[i] != QLatin1Char(','))
                return std::nullopt;
        } else {
            // Unquoted elements run to the next comma and keep spaces and backslashes as written.
            while (i < inner.size() && inner[i] != QLatin1Char(','))
                value.append(inner[i++]);
        }
        values.append(value);
        if (i >= inner.size())
            break;
        ++i; // the comma
        if (i >= inner.size()) {
            values.append(QString()); // a trailing comma leaves an empty element
            break;
        }
    }
    return values;
}

// Items are read in order and the first bad one ends parsing with its error. Filters on the same
// column are all kept and later joined with and; order terms accumulate in the order given.
std::variant<ParsedQuery, RestError> parseQuery(const TableInfo &table, const QList<QPair<QString, QString>> &items,
                                                bool allowOnConflict)
{
    ParsedQuery query;
    for (const auto &[name, value] : items) {
        if (name == QLatin1String("select")) {
            if (value != QLatin1String("*"))
                return parseError(QStringLiteral("only select=* is supported"));
            continue;
        }
        if (name == QLatin1String("on_conflict")) {
            if (!allowOnConflict)
                return parseError(QStringLiteral("on_conflict is only for inserts"));
            // Each listed name must be a column; an empty value splits into one empty name and so
            // fails this check.
            for (const QString &column : value.split(QLatin1Char(','))) {
                if (!table.columns.contains(column)) {
                    return RestError{
                        400, "42703", QStringLiteral("column %1.%2 does not exist").arg(table.name, column), {}, {}};
                }
                query.onConflict.append(column);
            }
            continue;
        }
        if (name == QLatin1String("order")) {
            for (const QString &term : value.split(QLatin1Char(','))) {
                // "week.desc" gives week descending, "week" alone is ascending, and a term with
                // more than one dot is rejected.
                const QStringList parts = term.split(QLatin1Char('.'));
                if (parts.size() > 2 || (parts.size() == 2 && parts[1] != QLatin1String("asc")
                                         && parts[1] != QLatin1String("desc")))
                    return parseError(QStringLiteral("\"failed to parse order (%1)\"").arg(value));
                if (!table.columns.contains(parts[0])) {
                    return RestError{400, "42703", QStringLiteral("column %1.%2 does not exist").arg(table.name, parts[0]),
                                     {}, {}};
                }
                query.order.append({parts[0], parts.size() == 1 || parts[1] == QLatin1String("asc")});
            }
            continue;
        }
        if (name == QLatin1String("limit") || name == QLatin1String("offset")) {
            bool ok = false;
            // The sign check rejects "+5", which toLongLong would accept; negatives and
            // non-numbers fail too, while zero is allowed.
            const qint64 number = value.toLongLong(&ok);
            if (!ok || number < 0 || value.startsWith(QLatin1Char('+')))
                return parseError(QStringLiteral("\"failed to parse %1 (%2)\"").arg(name, value));
            (name == QLatin1String("limit") ? query.limit : query.offset) = number;
            continue;
        }
        // Any other item name is taken as a column filter and must name a column of this table.
        if (!table.columns.contains(name)) {
            return RestError{400, "42703", QStringLiteral("column %1.%2 does not exist").arg(table.name, name), {}, {}};
        }
        // Splits at the first dot only, so "eq.a.b" compares against "a.b" and "eq." against an
        // empty string.
        const qsizetype dot = value.indexOf(QLatin1Char('.'));
        if (dot < 0)
            return parseError(QStringLiteral("\"failed to parse filter (%1)\"").arg(name));
        const QString op = value.left(dot);
        const QString operand = value.mid(dot + 1);
        Filter filter;
        filter.column = name;
        if (op == QLatin1String("eq")) {
            filter.op = FilterOp::Eq;
            filter.values = {operand};
        } else if (op == QLatin1String("gt")) {
            filter.op = FilterOp::Gt;
            filter.values = {operand};
        } else if (op == QLatin1String("ilike")) {
            filter.op = FilterOp::ILike;
            QString pattern = operand;
            // "ilike.*week*" becomes the pattern "%week%".
            pattern.replace(QLatin1Char('*'), QLatin1Char('%'));
            filter.values = {pattern};
        } else if (op == QLatin1String("in")) {
            filter.op = FilterOp::In;
            const auto list = parseInList(operand);
            if (!list)
                return parseError(QStringLiteral("\"failed to parse filter (%1)\"").arg(name));
            filter.values = *list;
        } else {
            return parseError(QStringLiteral("\"failed to parse filter (%1)\"").arg(name),
                              QStringLiteral("only eq, gt, in and ilike are supported"));
        }
        query.filters.append(filter);
    }
    return query;
}

// Every condition is written on alias t and joined with and; with no filters it returns "true", so
// the caller can always write a where clause. Example: week eq 3, then id in (a,b), with params
// empty, gives t."week" = $1 and t."id" in ($2, $3) and params 3, a, b.
QByteArray whereClause(const QList<Filter> &filters, QList<PgParam> &params)
{
    if (filters.isEmpty())
        return "true";
    QList<QByteArray> conditions;
    for (const Filter &filter : filters) {
        const QByteArray column = "t." + quotedName(filter.column);
        switch (filter.op) {
        case FilterOp::Eq:
            params.append(filter.values.first().toUtf8());
            conditions.append(column + " = $" + QByteArray::number(params.size()));
            break;
        case FilterOp::Gt:
            params.append(filter.values.first().toUtf8());
            conditions.append(column + " > $" + QByteArray::number(params.size()));
            break;
        case FilterOp::ILike:
            params.append(filter.values.first().toUtf8());
            conditions.append(column + " ilike $" + QByteArray::number(params.size()));
            break;
        case FilterOp::In: {
            // An empty in-list matches nothing, written as false because "in ()" is not valid SQL.
            if (filter.values.isEmpty()) {
                conditions.append("false");
                break;
            }
            QList<QByteArray> placeholders;
            for (const QString &value : filter.values) {
                params.append(value.toUtf8());
                placeholders.append('$' + QByteArray::number(params.size()));
            }
            conditions.append(column + " in (" + placeholders.join(", ") + ')');
            break;
        }
        }
    }
    return conditions.join(" and ");
}

// The clause begins with a space so it can be appended straight after other SQL; the alias lets a
// caller order by a table name other than t.
QByteArray orderClause(const QList<OrderTerm> &order, const QByteArray &alias)
{
    if (order.isEmpty())
        return {};
    QList<QByteArray> terms;
    for (const OrderTerm &term : order)
        terms.append(alias + '.' + quotedName(term.column) + (term.ascending ? " asc" : " desc"));
    return " order by " + terms.join(", ");
}

// Continues the numbering of params: if whereClause left two values, limit 10 and offset 20 give "
// limit $3::bigint offset $4::bigint".
QByteArray pagingClause(const ParsedQuery &query, QList<PgParam> &params)
{
    QByteArray clause = orderClause(query.order, "t");
    if (query.limit) {
        params.append(QByteArray::number(*query.limit));
        clause += " limit $" + QByteArray::number(params.size()) + "::bigint";
    }
    if (query.offset) {
        params.append(QByteArray::number(*query.offset));
        clause += " offset $" + QByteArray::number(params.size()) + "::bigint";
    }
    return clause;
}

// Tokens are comma-separated and trimmed; unknown ones are ignored and a later return= token
// overrides an earlier one. Without a header the result is minimal and no merge.
Prefer parsePrefer(const QByteArray &header)
{
    Prefer prefer;
    for (const QByteArray &part : header.split(',')) {
        const QByteArray token = part.trimmed();
        if (token == "return=representation")
            prefer.representation = true;
        else if (token == "return=minimal")
            prefer.representation = false;
        else if (token == "resolution=merge-duplicates")
            prefer.mergeDuplicates = true;
    }
    return prefer;
}

// A single object becomes one row; an array is accepted only when allowArray is set, and every
// element must be an object. An empty array passes with no columns, zero rows and jsonArray "[]".
std::variant<BodyRows, RestError> parseBody(const TableInfo &table, const QByteArray &body, bool allowArray)
{
    const RestError invalid{400, "PGRST102", QStringLiteral("Empty or invalid json"), {}, {}};
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return invalid;

    QJsonArray rows;
    if (document.isObject()) {
        rows.append(document.object());
    } else if (document.isArray() && allowArray) {
        rows = document.array();
    } else {
        return invalid;
    }

    // The set gathers the union of keys over all rows; its iteration order is unspecified, which
    // is why columns are rebuilt from the table list below.
    QSet<QString> keys;
    for (const QJsonValue &row : std::as_const(rows)) {
        if (!row.isObject())
            return RestError{400, "PGRST102", QStringLiteral("All object keys must match"), {}, {}};
        for (const QString &key : row.toObject().keys())
            keys.insert(key);
    }
    BodyRows result;
    for (const QString &key : std::as_const(keys)) {
        if (!table.columns.contains(key)) {
            return RestError{
                400,
                "PGRST204",
                QStringLiteral("Could not find the '%1' column of '%2' in the schema cache").arg(key, table.name),
                {},
                {}};
        }
    }
    for (const QString &column : table.columns) {
        if (keys.contains(column))
            result.columns.append(column);
    }
    result.rowCount = rows.size();
    // The body bytes are passed on unchanged, only wrapped in brackets for a single object, so
    // {"id":"x"} becomes [{"id":"x"}].
    result.jsonArray = document.isObject() ? '[' + body + ']' : body;
    return result;
}
