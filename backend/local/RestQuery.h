#pragma once

#include "PgConnection.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

// The request grammar of the table API, reduced to what Plenwick sends, and the
// SQL pieces built from it. Only names from the table list below ever reach SQL
// text; every value from a request becomes a bound parameter.

struct TableInfo
{
    QString name;
    QStringList columns; // in table order
    QStringList primaryKey;
};

// The tables the API serves, or nullptr.
const TableInfo *findTable(const QString &name);

struct RestError
{
    int status = 400;
    QByteArray code;
    QString message;
    QString details; // null when empty
    QString hint;    // null when empty
};

enum class FilterOp { Eq, In, ILike, Gt };

struct Filter
{
    QString column;
    FilterOp op = FilterOp::Eq;
    QStringList values; // one value, or the elements of an in-list
};

// One column of order=col.asc,col2.desc
struct OrderTerm
{
    QString column;
    bool ascending = true;
};

struct ParsedQuery
{
    QList<Filter> filters;
    QStringList onConflict; // empty: the primary key
    QList<OrderTerm> order;
    std::optional<qint64> limit;
    std::optional<qint64> offset;
    bool isPaged() const { return !order.isEmpty() || limit || offset; }
};

// Reads select=*, on_conflict (when allowed), order, limit, offset and
// column=op.value filters (eq, gt, in, ilike).
std::variant<ParsedQuery, RestError> parseQuery(const TableInfo &table, const QList<QPair<QString, QString>> &items,
                                                bool allowOnConflict);

// Elements of an in-list "(a,"b,c","d\"e")": quoted elements take \x as x.
std::optional<QStringList> parseInList(const QString &text);

// "t"."col" = $n and … for the filters, appending their values to params;
// "true" when there are none.
QByteArray whereClause(const QList<Filter> &filters, QList<PgParam> &params);
// " order by <alias>.\"col\" asc, ..." (empty without an order).
QByteArray orderClause(const QList<OrderTerm> &order, const QByteArray &alias);
// The order clause over t, then " limit $n offset $m" as the query has them,
// their values appended to params.
QByteArray pagingClause(const ParsedQuery &query, QList<PgParam> &params);

QByteArray quotedName(const QString &knownName);

struct Prefer
{
    bool representation = false;
    bool mergeDuplicates = false;
};
Prefer parsePrefer(const QByteArray &header);

// A JSON body for insert or update: its columns (the union of the objects' keys,
// in table order) and the rows as one JSON array.
struct BodyRows
{
    QStringList columns;
    QByteArray jsonArray;
    qsizetype rowCount = 0;
};
std::variant<BodyRows, RestError> parseBody(const TableInfo &table, const QByteArray &body, bool allowArray);
