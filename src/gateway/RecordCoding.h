#pragma once

#include "UuidText.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUuid>
#include <optional>

// Strict readers for the rows the backend sends: a missing key, a null where a
// value is required or a value of the wrong kind throws SupabaseError
// (invalidResponse) naming the key; null and a missing key read as absent for the
// optional fields.
namespace RecordCoding {

QUuid requireUuid(const QJsonObject &object, const char *key);
QString requireString(const QJsonObject &object, const char *key);
qint64 requireInteger(const QJsonObject &object, const char *key);
bool requireBool(const QJsonObject &object, const char *key);
QDateTime requireDate(const QJsonObject &object, const char *key);
std::optional<QString> optionalString(const QJsonObject &object, const char *key);

[[noreturn]] void fail(const QString &why);

} // namespace RecordCoding
