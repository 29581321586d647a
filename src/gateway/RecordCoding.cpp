/*
 * Strict readers that turn one JSON row from the backend into typed values. Each required field
 * goes through `required`, which rejects a missing key or a null, and is then checked for the
 * expected JSON kind; `optionalString` alone lets a missing key or null through as absent. Every
 * rejection ends in `fail`, which throws SupabaseError with Case::invalidResponse and a text
 * naming the key. Callers such as SharedTimeline::fromJson read field after field, so the first
 * bad field aborts the whole row.
 */
#include "RecordCoding.h"

#include "BackendTimestamp.h"
#include "SupabaseError.h"

#include <cmath>

namespace RecordCoding {

void fail(const QString &why)
{
    // Always throws, so the callers' `fail` and `wrongType` calls never return.
    throw SupabaseError(SupabaseError::Case::invalidResponse,
                        QStringLiteral("The sharing service sent an answer that could not be read: %1").arg(why));
}

static QJsonValue required(const QJsonObject &object, const char *key)
{
    // A missing key and a null are told apart only so the message can say which one it was; both
    // fail.
    const auto it = object.constFind(QLatin1String(key));
    if (it == object.constEnd())
        fail(QStringLiteral("missing key \"%1\"").arg(QLatin1String(key)));
    if (it->isNull())
        fail(QStringLiteral("\"%1\" is null").arg(QLatin1String(key)));
    return *it;
}

static void wrongType(const char *key, const char *expected)
{
    // Builds, for example, "\"year\" is not a number" and throws through `fail`.
    fail(QStringLiteral("\"%1\" is not %2").arg(QLatin1String(key), QLatin1String(expected)));
}

QString requireString(const QJsonObject &object, const char *key)
{
    const QJsonValue value = required(object, key);
    if (!value.isString())
        wrongType(key, "a text");
    return value.toString();
}

QUuid requireUuid(const QJsonObject &object, const char *key)
{
    const QString text = requireString(object, key);
    // Exactly the 36-character hyphenated form, in either case.
    const QUuid id = text.size() == 36 ? QUuid::fromString(text) : QUuid();
    if (id.isNull())
        fail(QStringLiteral("\"%1\" is not a UUID").arg(QLatin1String(key)));
    return id;
}

qint64 requireInteger(const QJsonObject &object, const char *key)
{
    const QJsonValue value = required(object, key);
    if (!value.isDouble())
        wrongType(key, "a number");
    const double number = value.toDouble();
    // Integers beyond 2^53 cannot arrive exactly as JSON numbers; refuse them.
    if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > 9007199254740992.0)
        wrongType(key, "an integer");
    return qint64(number);
}

bool requireBool(const QJsonObject &object, const char *key)
{
    const QJsonValue value = required(object, key);
    if (!value.isBool())
        wrongType(key, "true or false");
    return value.toBool();
}

QDateTime requireDate(const QJsonObject &object, const char *key)
{
    const QString text = requireString(object, key);
    const auto date = BackendTimestamp::read(text);
    if (!date)
        fail(QStringLiteral("Invalid date format: %1").arg(text.left(64)));
    return *date;
}

std::optional<QString> optionalString(const QJsonObject &object, const char *key)
{
    const auto it = object.constFind(QLatin1String(key));
    // A missing key and a null both mean absent; only a present value of another kind, such as a
    // number, throws.
    if (it == object.constEnd() || it->isNull())
        return std::nullopt;
    if (!it->isString())
        wrongType(key, "a text");
    return it->toString();
}

} // namespace RecordCoding
