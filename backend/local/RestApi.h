#pragma once

#include "HttpExchange.h"
#include "ServerConfig.h"

class PgConnection;

// /rest/v1: the three tables and join_shared_timeline, one transaction per call
// under the anon or authenticated role with the verified claims of the caller.
class RestApi
{
public:
    RestApi(const ServerConfig &config, PgConnection &connection);

    // path is what follows /rest/v1/. With a stream, a read of many rows is sent
    // through it as the rows arrive (the reply comes back marked streamed);
    // everything else, and errors found before the first row, come back whole.
    HttpReply handle(const HttpRequest &request, const QString &path, ReplyStream *stream = nullptr);

private:
    const ServerConfig &m_config;
    PgConnection &m_connection;
};
