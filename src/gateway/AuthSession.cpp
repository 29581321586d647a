/*
 * Converts auth sessions between the auth API's JSON answers, a compact stored JSON text and the
 * AuthSession struct. toStoredJson writes exactly the fields that fromStoredJson reads back.
 * fromStoredJson turns every malformed input into an empty result, catching whatever the
 * RecordCoding helpers throw. fromAnswer instead lets those failures through and calls fail for
 * its own checks. Both readers check tokens with isTokenText and pass the expiry through
 * expiryFrom.
 */
#include "AuthSession.h"

#include "DepthLimitedJson.h"
#include "RecordCoding.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <algorithm>
#include <cmath>

using namespace RecordCoding;

AuthUser authUserFromJson(const QJsonObject &object)
{
    AuthUser user;
    // The id is required and goes through requireUuid, while a missing e-mail becomes an empty
    // string.
    user.id = requireUuid(object, "id");
    user.email = optionalString(object, "email").value_or(QString());
    return user;
}

QByteArray AuthSession::toStoredJson() const
{
    // Tokens are stored as text through fromLatin1, which is lossless because the readers accept
    // only printable ASCII. expires_at is written as whole Unix seconds, a JSON number that
    // fromStoredJson insists on.
    const QJsonObject object{
        {QStringLiteral("access_token"), QString::fromLatin1(accessToken)},
        {QStringLiteral("refresh_token"), QString::fromLatin1(refreshToken)},
        {QStringLiteral("expires_at"), expiresAt.toSecsSinceEpoch()},
        {QStringLiteral("token_type"), tokenType},
        {QStringLiteral("user"),
         QJsonObject{{QStringLiteral("id"), user.id.toString(QUuid::WithoutBraces)},
                     {QStringLiteral("email"), user.email}}},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// An expiry time in Unix seconds as the server or the keychain gave it, clamped to
// the years 1970 to 9999: a value outside (or not a number at all) must not turn
// into an undefined conversion or an invalid date.
static QDateTime expiryFrom(double seconds)
{
    constexpr double latest = 253402300799.0; // 9999-12-31T23:59:59Z
    // NaN is checked first because std::clamp compares false against NaN and would pass it on to
    // the qint64 cast. For example, -5 gives 0 (the epoch) and 1e15 gives the latest value.
    const double clamped = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, latest);
    return QDateTime::fromSecsSinceEpoch(qint64(clamped), Qt::UTC);
}

// Accepts 1 to 16384 characters, each in 0x21 to 0x7e, so the token can go into a header and
// toLatin1 loses nothing; "ab cd" is refused for its space.
static bool isTokenText(const QString &text)
{
    if (text.isEmpty() || text.size() > 16384)
        return false;
    for (const QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return false;
    }
    return true;
}

std::optional<AuthSession> AuthSession::fromStoredJson(const QByteArray &json)
{
    // Text that does not parse, or parses to an array or a scalar, yields nothing.
    const QJsonDocument document = DepthLimitedJson::parse(json).value_or(QJsonDocument());
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    // requireString and authUserFromJson may throw; the catch turns any such failure into an empty
    // result, so a corrupt stored item reads as no session.
    try {
        AuthSession session;
        const QString access = requireString(object, "access_token");
        const QString refresh = requireString(object, "refresh_token");
        if (!isTokenText(access) || !isTokenText(refresh))
            return std::nullopt;
        session.accessToken = access.toLatin1();
        session.refreshToken = refresh.toLatin1();
        const QJsonValue expiresAt = object.value(QLatin1String("expires_at"));
        // A digit string such as "1700" is refused; only a JSON number is accepted.
        if (!expiresAt.isDouble())
            return std::nullopt;
        session.expiresAt = expiryFrom(expiresAt.toDouble());
        // A missing token_type defaults to "bearer".
        session.tokenType = optionalString(object, "token_type").value_or(QStringLiteral("bearer"));
        const QJsonValue user = object.value(QLatin1String("user"));
        if (!user.isObject())
            return std::nullopt;
        session.user = authUserFromJson(user.toObject());
        return session;
    } catch (...) {
        return std::nullopt;
    }
}

bool AuthSession::isSessionAnswer(const QJsonObject &answer)
{
    // This checks that the keys are present, not their types; fromAnswer does the type checks.
    return answer.contains(QLatin1String("access_token")) && answer.contains(QLatin1String("refresh_token"))
        && answer.contains(QLatin1String("expires_in"));
}

AuthSession AuthSession::fromAnswer(const QJsonObject &answer, const QDateTime &now)
{
    AuthSession session;
    const QString access = requireString(answer, "access_token");
    const QString refresh = requireString(answer, "refresh_token");
    if (!isTokenText(access) || !isTokenText(refresh))
        fail(QStringLiteral("the session's tokens are malformed"));
    session.accessToken = access.toLatin1();
    session.refreshToken = refresh.toLatin1();
    session.tokenType = optionalString(answer, "token_type").value_or(QStringLiteral("bearer"));
    // expires_in is required even when expires_at is present, so an answer without it fails here.
    const qint64 expiresIn = requireInteger(answer, "expires_in");
    const QJsonValue expiresAt = answer.value(QLatin1String("expires_at"));
    if (expiresAt.isDouble())
        session.expiresAt = expiryFrom(expiresAt.toDouble());
    else
        session.expiresAt = expiryFrom(double(now.toSecsSinceEpoch()) + double(expiresIn));
    const QJsonValue user = answer.value(QLatin1String("user"));
    if (!user.isObject())
        fail(QStringLiteral("the session holds no user"));
    session.user = authUserFromJson(user.toObject());
    return session;
}
