#pragma once

#include "AuthApi.h"
#include "PgConnection.h"
#include "RestApi.h"
#include "ServerConfig.h"

#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

// The database side of one request at a time: a connection of the authenticator
// role for the table API and one of the owner role for the auth API, with the
// two APIs working on them.
struct ApiConnections
{
    ApiConnections(const ServerConfig &config, const QByteArray &apiConninfo, const QByteArray &authConninfo)
        : api(apiConninfo), auth(authConninfo), rest(config, api), authApi(config, auth)
    {
    }

    PgConnection api;
    PgConnection auth;
    RestApi rest;
    AuthApi authApi;
};

// Hands each request its own ApiConnections, so requests on different client
// connections run side by side. At most `limit` sets exist; a request that finds
// none free waits for one. Sets are made on first need and kept.
class ConnectionPool
{
public:
    ConnectionPool(const ServerConfig &config, QByteArray apiConninfo, QByteArray authConninfo, int limit);

    // Opens the first set, so that a wrong connection string fails at start.
    bool open(QString *error);

    class Lease
    {
    public:
        Lease(ConnectionPool &pool, std::unique_ptr<ApiConnections> connections)
            : m_pool(pool), m_connections(std::move(connections))
        {
        }
        ~Lease() { m_pool.giveBack(std::move(m_connections)); }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        ApiConnections *operator->() const { return m_connections.get(); }

    private:
        ConnectionPool &m_pool;
        std::unique_ptr<ApiConnections> m_connections;
    };

    Lease acquire();

private:
    void giveBack(std::unique_ptr<ApiConnections> connections);

    const ServerConfig &m_config;
    const QByteArray m_apiConninfo;
    const QByteArray m_authConninfo;
    const int m_limit;
    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<std::unique_ptr<ApiConnections>> m_idle;
    int m_made = 0;
};
