#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

// Query strings for the table API, built by hand: QUrlQuery leaves '+' alone,
// which the server reads as a blank.
namespace QueryEncoding {

// Every byte of the UTF-8 text but A-Z a-z 0-9 - . _ ~ as %XX.
QString percentEncode(const QString &text);

// One `name=value` parameter, e.g. {"id", "eq.6F1C..."}.
using Parameter = QPair<QString, QString>;

// "n1=v1&n2=v2", each name and whole value percent-encoded.
QString buildQuery(const QList<Parameter> &parameters);
// The url with that query, set in strict mode.
QUrl withQuery(QUrl url, const QList<Parameter> &parameters);

// Filter values (the part after the column name).
QString eq(const QString &value);      // eq.<value>
QString in(const QStringList &values); // in.("a","b"), each quoted
// ilike.<value> matching the value literally and case-insensitively; nothing when
// the value holds '*', which the server turns into a wildcard with no escape.
std::optional<QString> ilikeLiteral(const QString &value);

} // namespace QueryEncoding
