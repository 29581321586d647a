#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <optional>

// HS256 tokens: base64url without padding, constant-time signature check.
namespace Jwt {

QByteArray base64Url(const QByteArray &data);
QByteArray sign(const QJsonObject &claims, const QByteArray &secret);

struct Verified
{
    QJsonObject claims;
    QByteArray payload; // the claims as they were signed (compact JSON)
};

// The claims of a well-formed HS256 token whose signature matches; nullopt for
// anything else (other alg, bad encoding, bad signature). Expiry is the caller's.
std::optional<Verified> verify(const QByteArray &token, const QByteArray &secret);

bool constantTimeEquals(const QByteArray &a, const QByteArray &b);

} // namespace Jwt
