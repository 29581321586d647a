#pragma once

#include "ConnectionPool.h"
#include "HttpExchange.h"
#include "ServerConfig.h"

#include <QTcpServer>

// The local stand-in for the hosted backend: checks the API key, then hands
// /auth/v1 and /rest/v1 to their APIs. Each client connection is served on its
// own thread (see HttpConnection), and each request runs in its own database
// transaction on connections of its own from the pool, so requests of different
// clients run side by side.
class LocalBackendServer : public QTcpServer
{
    Q_OBJECT

public:
    LocalBackendServer(ServerConfig config, QByteArray apiConninfo, QByteArray authConninfo, QObject *parent = nullptr);

    // Opens the first database connections; false with the reason when they fail.
    bool openDatabase(QString *error);

    // Called from the connection threads. stream: see RestApi::handle.
    HttpReply dispatch(const HttpRequest &request, ReplyStream *stream);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    ServerConfig m_config;
    ConnectionPool m_pool;
};
