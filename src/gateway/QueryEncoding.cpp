/*
 * Builds the table API's query strings. Names and values are percent-encoded separately and joined
 * with '=' and '&'. The filter helpers produce the "op.value" text that goes in a value.
 */
#include "QueryEncoding.h"

namespace QueryEncoding {

QString percentEncode(const QString &text)
{
    // QUrl::toPercentEncoding keeps exactly the unreserved set A-Z a-z 0-9 - . _ ~.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString buildQuery(const QList<Parameter> &parameters)
{
    QStringList parts;
    parts.reserve(parameters.size());
    for (const Parameter &parameter : parameters)
        parts << percentEncode(parameter.first) + QLatin1Char('=') + percentEncode(parameter.second);
    return parts.join(QLatin1Char('&'));
}

QUrl withQuery(QUrl url, const QList<Parameter> &parameters)
{
    if (parameters.isEmpty())
        url.setQuery(QString());
    else
        url.setQuery(buildQuery(parameters), QUrl::StrictMode);
    return url;
}

QString eq(const QString &value)
{
    return QStringLiteral("eq.") + value;
}

QString in(const QStringList &values)
{
    QStringList quoted;
    quoted.reserve(values.size());
    for (QString value : values) {
        // Backslashes are escaped before quotes; otherwise the backslash added for a quote would
        // itself be doubled.
        value.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        value.replace(QLatin1Char('"'), QLatin1String("\\\""));
        quoted << QLatin1Char('"') + value + QLatin1Char('"');
    }
    return QStringLiteral("in.(") + quoted.join(QLatin1Char(',')) + QLatin1Char(')');
}

std::optional<QString> ilikeLiteral(const QString &value)
{
    // Returning nothing forces the caller to choose another filter rather than let '*' match
    // broadly.
    if (value.contains(QLatin1Char('*')))
        return std::nullopt;
    QString escaped = value;
    // Backslash comes first for the same reason as in `in`. '%' and '_' are then escaped so they
    // match only themselves.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('%'), QLatin1String("\\%"));
    escaped.replace(QLatin1Char('_'), QLatin1String("\\_"));
    return QStringLiteral("ilike.") + escaped;
}

} // namespace QueryEncoding
