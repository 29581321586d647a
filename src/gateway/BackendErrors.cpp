/*
 * Maps the backend's JSON error bodies, together with the HTTP status, to SupabaseError values.
 * parse extracts a message and a code from the body. fromAuthAnswer always reports a server error,
 * while fromTableAnswer promotes a few status and code pairs to notAuthenticated, permissionDenied
 * or notFound. isExpiredToken lets a caller tell from such an error whether a new access token may
 * help.
 */
#include "BackendErrors.h"

#include "DepthLimitedJson.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace BackendErrors {

static QString bounded(QString text)
{
    // simplified collapses runs of whitespace; a text of 500 characters becomes its first 300 plus
    // an ellipsis, 301 in all.
    text = text.simplified();
    if (text.size() > 300)
        text = text.left(300) + QChar(0x2026);
    return text;
}

ServerError parse(const QByteArray &body)
{
    ServerError result;
    // A body over 64 KiB is not parsed, so both fields stay empty and the callers fall back to the
    // status text.
    if (body.size() > 65536)
        return result;
    const QJsonDocument document = DepthLimitedJson::parse(body).value_or(QJsonDocument());
    if (!document.isObject())
        return result;
    const QJsonObject object = document.object();
    // The first key holding non-blank text wins, so {"message":"x","error":"y"} gives "x". "error"
    // appears in both lists, so {"error":"invalid_grant"} gives that text as both message and
    // code.
    for (const char *key : {"msg", "message", "error_description", "error"}) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isString() && !value.toString().trimmed().isEmpty()) {
            result.message = bounded(value.toString());
            break;
        }
    }
    for (const char *key : {"code", "error_code", "error"}) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isString() && !value.toString().isEmpty()) {
            // Unlike the message, the code is neither trimmed nor simplified, only cut to 64
            // characters.
            result.code = value.toString().left(64);
            break;
        }
    }
    // The weak_password object is used only when no key above gave a code.
    if (result.code.isEmpty() && object.value(QLatin1String("weak_password")).isObject())
        result.code = QStringLiteral("weak_password");
    return result;
}

static QString statusText(int status)
{
    return QStringLiteral("The sharing service answered with status %1.").arg(status);
}

SupabaseError fromAuthAnswer(int status, const QByteArray &body)
{
    const ServerError error = parse(body);
    // With an empty message and status 422, the text reads "The sharing service answered with
    // status 422."
    const QString message = error.message.isEmpty() ? statusText(status) : error.message;
    return SupabaseError(SupabaseError::Case::server, message, status, error.code);
}

SupabaseError fromTableAnswer(int status, const QByteArray &body)
{
    const ServerError error = parse(body);
    const QString message = error.message.isEmpty() ? statusText(status) : error.message;
    // Anonymous refusal, or a token the server does not accept (refreshed by the gateway).
    if (status == 401
        && (error.code == QLatin1String("42501") || error.code == QLatin1String("PGRST301")
            || error.code == QLatin1String("PGRST303")))
        return SupabaseError(SupabaseError::Case::notAuthenticated,
                             SupabaseError::defaultMessage(SupabaseError::Case::notAuthenticated), status, error.code);
    // These promoted cases carry the default text for their case rather than the server's message.
    if (status == 403 && error.code == QLatin1String("42501"))
        return SupabaseError(SupabaseError::Case::permissionDenied,
                             SupabaseError::defaultMessage(SupabaseError::Case::permissionDenied), status, error.code);
    // notFound carries an empty message.
    if (status == 406 && error.code == QLatin1String("PGRST116"))
        return SupabaseError(SupabaseError::Case::notFound, {}, status, error.code);
    return SupabaseError(SupabaseError::Case::server, message, status, error.code);
}

bool isExpiredToken(const SupabaseError &error)
{
    // 42501 at 401 becomes notAuthenticated in fromTableAnswer but does not count as an expired
    // token here.
    return error.httpStatus() == 401
        && (error.serverCode() == QLatin1String("PGRST301") || error.serverCode() == QLatin1String("PGRST303"));
}

} // namespace BackendErrors
