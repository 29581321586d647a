#pragma once

#include "AuthSession.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <optional>

class BackendHttp;

// The auth API (/auth/v1): sign-up (also anonymous), password sign-in, refresh,
// global sign-out.
// Error answers throw SupabaseError(server) with the server's message and code.
class AuthClient
{
public:
    explicit AuthClient(BackendHttp &http);

    struct SignUpAnswer
    {
        std::optional<AuthSession> session; // none: e-mail confirmation pending
        AuthUser user;
    };

    QCoro::Task<SignUpAnswer> signUp(QString email, QString password, QDateTime now);
    QCoro::Task<AuthSession> signIn(QString email, QString password, QDateTime now);
    // A sign-up without e-mail and password: a session of a new anonymous user.
    QCoro::Task<AuthSession> signUpAnonymously(QDateTime now);
    QCoro::Task<AuthSession> refresh(QByteArray refreshToken, QDateTime now);
    // The HTTP status of the global logout; throws only when no answer came.
    QCoro::Task<int> logout(QByteArray accessToken);

private:
    QCoro::Task<QJsonObject> post(QString path, QList<QPair<QString, QString>> query, QByteArray bearer,
                                  QJsonObject body);
    BackendHttp &m_http;
};
