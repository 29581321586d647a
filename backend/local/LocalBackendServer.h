#pragma once

#include "ConnectionPool.h"
#include "HttpExchange.h"
#include "HttpServer.h"
#include "ServerConfig.h"

#include <string>

// The local stand-in for the hosted backend: checks the API key, then hands
// /auth/v1 and /rest/v1 to their APIs. Requests come from the HTTP layer's
// connection threads (see HttpServer), and each runs in its own database
// transaction on connections of its own from the pool, so requests of different
// clients run side by side.
class LocalBackendServer
{
public:
    LocalBackendServer(ServerConfig config, QByteArray apiConninfo, QByteArray authConninfo);

    // Opens the first database connections; false with the reason when they fail.
    bool openDatabase(QString *error);

    // The bound port (port 0: a free one), or -1.
    int bind(const std::string &host, int port) { return m_http.bind(host, port); }
    // Serves until the process ends.
    bool serve() { return m_http.serve(); }

    // Called from the connection threads. stream: see RestApi::handle.
    HttpReply dispatch(const HttpRequest &request, ReplyStream *stream);

private:
    ServerConfig m_config;
    ConnectionPool m_pool;
    HttpServer m_http;
};
