#include "LocalBackendServer.h"

#include "Jwt.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonObject>
#include <QMetaEnum>
#include <QTcpSocket>
#include <cstdio>

namespace {

QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Head:
        return "HEAD";
    case QHttpServerRequest::Method::Options:
        return "OPTIONS";
    case QHttpServerRequest::Method::Patch:
        return "PATCH";
    case QHttpServerRequest::Method::Connect:
        return "CONNECT";
    case QHttpServerRequest::Method::Trace:
        return "TRACE";
    default:
        return "UNKNOWN";
    }
}

HttpRequest fromServerRequest(const QHttpServerRequest &request)
{
    HttpRequest result;
    result.method = methodName(request.method());
    result.path = request.url().path();
    result.rawQuery = request.url().query(QUrl::FullyEncoded).toUtf8();
    for (const auto &[name, value] : request.headers())
        result.headers.insert(name.toLower(), value);
    result.body = request.body();
    return result;
}

HttpReply keyError(const QString &message, const QString &hint)
{
    HttpReply reply =
        HttpReply::json(401, QJsonObject{{QStringLiteral("message"), message}, {QStringLiteral("hint"), hint}});
    reply.errorCode = "apikey";
    return reply;
}

// One line per request on standard error: method, path, status and error code.
// Never the query, a header or a body: they carry values, tokens and passwords.
void logRequest(const HttpRequest &request, const HttpReply &reply)
{
    const QByteArray line = request.method + ' ' + request.path.toUtf8() + ' ' + QByteArray::number(reply.status)
        + (reply.errorCode.isEmpty() ? QByteArray() : ' ' + reply.errorCode) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

LocalBackendServer::LocalBackendServer(ServerConfig config, PgConnection &apiConnection, PgConnection &authConnection,
                                       QObject *parent)
    : QAbstractHttpServer(parent),
      m_config(std::move(config)),
      m_rest(m_config, apiConnection),
      m_auth(m_config, authConnection)
{
}

HttpReply LocalBackendServer::dispatch(const HttpRequest &request)
{
    static const QString authPrefix = QStringLiteral("/auth/v1/");
    static const QString restPrefix = QStringLiteral("/rest/v1/");
    const bool auth = request.path.startsWith(authPrefix);
    const bool rest = request.path.startsWith(restPrefix);
    if (!auth && !rest) {
        HttpReply reply = HttpReply::json(
            404, QJsonObject{{QStringLiteral("message"), QStringLiteral("no Route matched with those values")}});
        reply.errorCode = "no_route";
        return reply;
    }

    const QByteArray key = request.header("apikey");
    if (key.isEmpty()) {
        return keyError(QStringLiteral("No API key found in request"),
                        QStringLiteral("No `apikey` request header was found."));
    }
    if (!Jwt::constantTimeEquals(key, m_config.anonKey)) {
        return keyError(QStringLiteral("Invalid API key"),
                        QStringLiteral("Double check the project's public API key."));
    }

    if (auth)
        return m_auth.handle(request, request.path.mid(authPrefix.size()));
    return m_rest.handle(request, request.path.mid(restPrefix.size()));
}

bool LocalBackendServer::handleRequest(const QHttpServerRequest &serverRequest, QTcpSocket *socket)
{
    const HttpRequest request = fromServerRequest(serverRequest);
    const HttpReply reply = dispatch(request);
    logRequest(request, reply);

    QHttpServerResponder responder = makeResponder(serverRequest, socket);
    responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(reply.status));
    for (const auto &[name, value] : reply.headers)
        responder.writeHeader(name, value);
    responder.writeHeader("Content-Length", QByteArray::number(reply.body.size()));
    responder.writeBody(reply.body);
    return true;
}

void LocalBackendServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.write(QHttpServerResponder::StatusCode::NotFound);
}
