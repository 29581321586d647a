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

    // path is what follows /rest/v1/
    HttpReply handle(const HttpRequest &request, const QString &path);

private:
    const ServerConfig &m_config;
    PgConnection &m_connection;
};
