#pragma once

#include <QByteArray>

// Settings of one local backend server. The secrets come from the environment
// and are never logged.
struct ServerConfig
{
    QByteArray jwtSecret;
    QByteArray anonKey;
    bool confirmEmail = false;
    int accessTokenLifetime = 3600; // seconds
};
