#pragma once

#include "HttpExchange.h"
#include "ServerConfig.h"

#include <QJsonObject>
#include <optional>
#include <variant>

class PgConnection;

// /auth/v1: e-mail and anonymous sign-up, e-mail sign-in, refresh-token rotation with reuse
// detection, global sign-out and the signed-in user. Passwords are bcrypt hashes
// (pgcrypto); refresh tokens are stored as their SHA-256 only.
class AuthApi
{
public:
    AuthApi(const ServerConfig &config, PgConnection &connection);

    // path is what follows /auth/v1/
    HttpReply handle(const HttpRequest &request, const QString &path);

private:
    HttpReply signUp(const HttpRequest &request);
    HttpReply signUpAnonymously();
    HttpReply signInWithPassword(const HttpRequest &request);
    HttpReply refresh(const HttpRequest &request);
    HttpReply logout(const HttpRequest &request);
    HttpReply user(const HttpRequest &request);

    struct TokenUser
    {
        QString userId;
        QString sessionId;
    };
    // The signed-in user of a request's bearer token whose session still exists.
    std::variant<TokenUser, HttpReply> requireUser(const HttpRequest &request);

    // Starts a session (or continues one, with parentTokenId) inside the caller's
    // transaction and returns the session body.
    std::optional<QJsonObject> issueSession(const QJsonObject &user, const QString &sessionId,
                                            std::optional<QByteArray> parentTokenId, HttpReply *failure);
    std::optional<QJsonObject> loadUser(const QString &userId, HttpReply *failure);

    const ServerConfig &m_config;
    PgConnection &m_connection;
    QByteArray m_dummySalt;
};
