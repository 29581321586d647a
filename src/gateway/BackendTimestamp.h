#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

// Timestamps as the backend exchanges them.
namespace BackendTimestamp {

// "yyyy-MM-ddTHH:mm:ss.zzzZ" in UTC. An invalid date-time gives an empty text.
QString write(const QDateTime &dateTime);

// YYYY-MM-DDTHH:MM:SS, optionally '.' and 1-9 digits, optionally Z, +hh:mm, +hhmm
// or +hh (no zone: UTC). Every field is range-checked. The result is UTC, the
// fraction truncated to milliseconds; nothing for any other text.
std::optional<QDateTime> read(const QString &text);

} // namespace BackendTimestamp
