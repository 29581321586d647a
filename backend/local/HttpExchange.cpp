/*
 * Builds the helpers behind HttpRequest and HttpReply: query parsing, the bearer token, and the
 * reply constructors for JSON and empty replies.
 */
#include "HttpExchange.h"

#include <QJsonDocument>

QList<QPair<QString, QString>> HttpRequest::queryItems() const
{
    QList<QPair<QString, QString>> items;
    if (rawQuery.isEmpty())
        return items;
    for (const QByteArray &part : rawQuery.split('&')) {
        if (part.isEmpty())
            continue;
        const qsizetype equals = part.indexOf('=');
        QByteArray name = equals < 0 ? part : part.left(equals);
        QByteArray value = equals < 0 ? QByteArray() : part.mid(equals + 1);
        // Plus signs become spaces before percent-decoding, so "a+b%2B" decodes to "a b+" and an
        // encoded plus survives.
        name.replace('+', ' ');
        value.replace('+', ' ');
        items.append({QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return items;
}

QString HttpRequest::queryValue(const QString &name) const
{
    // Each call reparses the whole query.
    for (const auto &item : queryItems()) {
        if (item.first == name)
            return item.second;
    }
    return {};
}

bool HttpRequest::hasQueryItem(const QString &name) const
{
    for (const auto &item : queryItems()) {
        if (item.first == name)
            return true;
    }
    return false;
}

QByteArray HttpRequest::bearerToken() const
{
    const QByteArray authorization = header("authorization").trimmed();
    // The check ignores case, and the size must exceed 7. A bare "Bearer" has lost its space to
    // trimming, so it yields empty. "bearer  abc" yields "abc".
    if (authorization.size() > 7 && authorization.left(7).toLower() == "bearer ")
        return authorization.mid(7).trimmed();
    return {};
}

HttpReply HttpReply::json(int status, const QByteArray &body, const QByteArray &contentType)
{
    HttpReply reply;
    reply.status = status;
    reply.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
    reply.body = body;
    return reply;
}

HttpReply HttpReply::json(int status, const QJsonObject &object)
{
    // Compact JSON goes out with the default UTF-8 JSON Content-Type of the other overload.
    return json(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

HttpReply HttpReply::empty(int status)
{
    HttpReply reply;
    // Headers and body stay empty.
    reply.status = status;
    return reply;
}
