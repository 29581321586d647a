/*
 * Builds and checks HS256 tokens. sign encodes a fixed header and the compact claims as unpadded
 * base64url, joins them with a dot and appends the HMAC-SHA256 of that text. verify undoes this:
 * it splits, decodes, checks alg and signature, and only then parses the claims.
 */
#include "Jwt.h"

#include <QJsonDocument>
#include <QList>
#include <QMessageAuthenticationCode>

namespace Jwt {

namespace {

std::optional<QByteArray> fromBase64Url(const QByteArray &text)
{
    // AbortOnBase64DecodingErrors makes a character outside the alphabet fail the decode instead
    // of being skipped; the result then converts to false.
    auto result = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return result.decoded;
}

std::optional<QJsonObject> jsonObject(const QByteArray &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // Valid JSON that is not an object, such as an array or a number, is refused as well.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

QByteArray signature(const QByteArray &signingInput, const QByteArray &secret)
{
    return QMessageAuthenticationCode::hash(signingInput, secret, QCryptographicHash::Sha256);
}

} // namespace

QByteArray base64Url(const QByteArray &data)
{
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray sign(const QJsonObject &claims, const QByteArray &secret)
{
    const QByteArray header = base64Url(R"({"alg":"HS256","typ":"JWT"})");
    const QByteArray payload = base64Url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    const QByteArray input = header + '.' + payload;
    return input + '.' + base64Url(signature(input, secret));
}

std::optional<Verified> verify(const QByteArray &token, const QByteArray &secret)
{
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3)
        return std::nullopt;
    const auto header = fromBase64Url(parts[0]);
    const auto payload = fromBase64Url(parts[1]);
    const auto sig = fromBase64Url(parts[2]);
    if (!header || !payload || !sig)
        return std::nullopt;
    const auto headerObject = jsonObject(*header);
    if (!headerObject || headerObject->value(QStringLiteral("alg")).toString() != QStringLiteral("HS256"))
        return std::nullopt;
    // The signature is computed over the two parts exactly as received. The claims of a token
    // whose signature does not match are never parsed.
    if (!constantTimeEquals(*sig, signature(parts[0] + '.' + parts[1], secret)))
        return std::nullopt;
    const auto claims = jsonObject(*payload);
    if (!claims)
        return std::nullopt;
    // payload is written again from the parsed claims as compact JSON.
    return Verified{*claims, QJsonDocument(*claims).toJson(QJsonDocument::Compact)};
}

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Every byte's difference is ORed in and the loop never stops early, so the time depends only
    // on the length. A length mismatch returns at once.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace Jwt
