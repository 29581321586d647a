#pragma once

#include "AuthUser.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>

// A signed-in session of the auth API. Its tokens are secrets: they go into
// headers and the keychain only.
struct AuthSession
{
    QByteArray accessToken;
    QByteArray refreshToken;
    QDateTime expiresAt; // UTC, whole seconds
    QString tokenType;
    AuthUser user;

    // {"access_token","refresh_token","expires_at","token_type","user":{"id","email"}}
    QByteArray toStoredJson() const;
    // Nothing when the stored text is not a complete session.
    static std::optional<AuthSession> fromStoredJson(const QByteArray &json);

    // A session answer of the auth API; expires_at, when missing, is now + expires_in.
    // Throws SupabaseError(invalidResponse) when it is not a complete session.
    static AuthSession fromAnswer(const QJsonObject &answer, const QDateTime &now);
    // True when the answer holds a session rather than a bare user.
    static bool isSessionAnswer(const QJsonObject &answer);
};

// The user object of the auth API (id, e-mail); throws SupabaseError(invalidResponse).
AuthUser authUserFromJson(const QJsonObject &object);
