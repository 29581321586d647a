/*
 * Routes each request in three steps. A path outside /auth/v1/ and /rest/v1/ gets 404. The apikey
 * header must then equal the configured anon key. Only then is a connection set leased from the
 * pool, and the rest of the path goes to the auth or REST API.
 */
#include "LocalBackendServer.h"

#include "Jwt.h"

#include <QJsonObject>

namespace {

// Database connections in use at once, per server. Requests beyond it wait for
// a free set; the tests and benchmarks stay well below PostgreSQL's limit.
constexpr int kDatabaseConnectionSets = 8;

// 401 with message and hint; errorCode is what the request's log line shows.
HttpReply keyError(const QString &message, const QString &hint)
{
    HttpReply reply =
        HttpReply::json(401, QJsonObject{{QStringLiteral("message"), message}, {QStringLiteral("hint"), hint}});
    reply.errorCode = "apikey";
    return reply;
}

} // namespace

// m_http's dispatcher captures this and uses m_config and m_pool. Those are declared before
// m_http, so they are built first.
LocalBackendServer::LocalBackendServer(ServerConfig config, QByteArray apiConninfo, QByteArray authConninfo)
    : m_config(std::move(config)),
      m_pool(m_config, std::move(apiConninfo), std::move(authConninfo), kDatabaseConnectionSets),
      m_http([this](const HttpRequest &request, ReplyStream *stream) { return dispatch(request, stream); })
{
}

bool LocalBackendServer::openDatabase(QString *error)
{
    return m_pool.open(error);
}

HttpReply LocalBackendServer::dispatch(const HttpRequest &request, ReplyStream *stream)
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
    // Compared in constant time, so the time taken does not show how much of the key matched.
    if (!Jwt::constantTimeEquals(key, m_config.anonKey)) {
        return keyError(QStringLiteral("Invalid API key"),
                        QStringLiteral("Double check the project's public API key."));
    }

    // The lease lasts until dispatch returns, which includes writing a streamed reply through
    // stream.
    const ConnectionPool::Lease connections = m_pool.acquire();
    if (auth)
        return connections->authApi.handle(request, request.path.mid(authPrefix.size()));
    return connections->rest.handle(request, request.path.mid(restPrefix.size()), stream);
}
