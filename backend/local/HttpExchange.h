#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

// One request as the APIs see it, independent of the HTTP library.
struct HttpRequest
{
    QByteArray method;                     // upper case: GET, POST, PATCH, DELETE, ...
    QString path;                          // decoded path, e.g. /rest/v1/sync_cards
    QByteArray rawQuery;                   // the query as sent, still percent-encoded
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray &lowerCaseName) const { return headers.value(lowerCaseName); }

    // name=value pairs in order; both decoded the way the hosted service reads
    // them: '+' is a space, then percent-decoding.
    QList<QPair<QString, QString>> queryItems() const;
    QString queryValue(const QString &name) const; // first value of that name, or null
    bool hasQueryItem(const QString &name) const;

    // The token after "Bearer " in Authorization, or empty.
    QByteArray bearerToken() const;
};

struct HttpReply
{
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray errorCode; // for the server's own request line
    // The handler sent the reply itself through a ReplyStream (status and headers
    // above are what it sent; body stays empty). aborted: the body broke off, so
    // the connection must be closed without ending the body.
    bool streamed = false;
    bool aborted = false;

    static HttpReply json(int status, const QByteArray &body,
                          const QByteArray &contentType = "application/json; charset=utf-8");
    static HttpReply json(int status, const QJsonObject &object);
    static HttpReply empty(int status);
};

// A reply whose body is sent while it is being made: status and headers first,
// then the body piece by piece. Each call returns false once the client is gone.
class ReplyStream
{
public:
    virtual ~ReplyStream() = default;
    virtual bool start(int status, const QList<QPair<QByteArray, QByteArray>> &headers) = 0;
    virtual bool write(QByteArrayView piece) = 0;
};
