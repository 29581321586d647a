#pragma once

#include "AuthApi.h"
#include "RestApi.h"
#include "ServerConfig.h"

#include <QAbstractHttpServer>

class PgConnection;

// The local stand-in for the hosted backend: checks the API key, then hands
// /auth/v1 and /rest/v1 to their APIs. Requests are served one at a time on the
// main thread, each in its own database transaction.
class LocalBackendServer : public QAbstractHttpServer
{
    Q_OBJECT

public:
    LocalBackendServer(ServerConfig config, PgConnection &apiConnection, PgConnection &authConnection,
                       QObject *parent = nullptr);

    // Exposed for the request handler; the HTTP details live in the .cpp.
    HttpReply dispatch(const HttpRequest &request);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    ServerConfig m_config;
    RestApi m_rest;
    AuthApi m_auth;
};
