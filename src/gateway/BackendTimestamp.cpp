/*
 * Reads and writes the backend's ISO-like timestamps. write always emits UTC with exactly three
 * fraction digits and a Z. read parses by fixed positions with small checked helpers, range-checks
 * every field, and converts the result from any stated offset to UTC; it rejects anything it
 * cannot account for.
 */
#include "BackendTimestamp.h"

#include <QTimeZone>

namespace BackendTimestamp {

QString write(const QDateTime &dateTime)
{
    // An invalid input gives an empty string rather than text that read would refuse.
    if (!dateTime.isValid())
        return {};
    return dateTime.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

namespace {

// Parses exactly `count` ASCII digits at `from`. It leaves `value` untouched on failure and fails
// when the text is too short. At most four digits are read, so `int` cannot overflow.
bool digits(const QString &text, qsizetype from, qsizetype count, int &value)
{
    if (from + count > text.size())
        return false;
    int result = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const QChar c = text.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        result = result * 10 + (c.unicode() - '0');
    }
    value = result;
    return true;
}

// Past the end is simply a mismatch, so callers need no separate length check.
bool at(const QString &text, qsizetype index, char c)
{
    return index < text.size() && text.at(index) == QLatin1Char(c);
}

} // namespace

std::optional<QDateTime> read(const QString &text)
{
    int year, month, day, hour, minute, second;
    if (!digits(text, 0, 4, year) || !at(text, 4, '-') || !digits(text, 5, 2, month) || !at(text, 7, '-')
        || !digits(text, 8, 2, day) || !at(text, 10, 'T') || !digits(text, 11, 2, hour) || !at(text, 13, ':')
        || !digits(text, 14, 2, minute) || !at(text, 16, ':') || !digits(text, 17, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 || day < 1)
        return std::nullopt;
    // Months have different lengths: a day of 31 passes the range check above but fails here for a
    // 30-day month, and February's length follows the year.
    if (day > QDate(year, month, 1).daysInMonth())
        return std::nullopt;

    qsizetype pos = 19;
    int millis = 0;
    if (at(text, pos, '.')) {
        ++pos;
        int count = 0;
        while (pos < text.size() && text.at(pos) >= QLatin1Char('0') && text.at(pos) <= QLatin1Char('9')) {
            // Only the first three digits count. ".123456" gives 123 milliseconds with count 6,
            // truncated rather than rounded.
            if (count < 3)
                millis = millis * 10 + (text.at(pos).unicode() - '0');
            ++count;
            ++pos;
        }
        if (count < 1 || count > 9)
            return std::nullopt;
        // Short fractions are scaled up: ".5" reads as 5, then becomes 50 and then 500
        // milliseconds.
        for (int i = count; i < 3; ++i)
            millis *= 10;
    }

    int offsetSeconds = 0;
    if (pos < text.size()) {
        const QChar sign = text.at(pos);
        if (sign == QLatin1Char('Z')) {
            ++pos;
        } else if (sign == QLatin1Char('+') || sign == QLatin1Char('-')) {
            int zoneHour = 0, zoneMinute = 0;
            if (!digits(text, pos + 1, 2, zoneHour))
                return std::nullopt;
            pos += 3;
            if (at(text, pos, ':')) {
                if (!digits(text, pos + 1, 2, zoneMinute))
                    return std::nullopt;
                pos += 3;
            } else if (pos < text.size()) {
                if (!digits(text, pos, 2, zoneMinute))
                    return std::nullopt;
                pos += 2;
            }
            if (zoneHour > 23 || zoneMinute > 59)
                return std::nullopt;
            // "-05:30" gives -(5*3600 + 30*60) = -19800 seconds.
            offsetSeconds = (zoneHour * 3600 + zoneMinute * 60) * (sign == QLatin1Char('-') ? -1 : 1);
        } else {
            return std::nullopt;
        }
    }
    // Any leftover character, such as a second zone or a trailing blank, rejects the whole text.
    if (pos != text.size())
        return std::nullopt;

    // A fixed-offset zone (0 when none was given) places the fields at their stated offset before
    // converting to UTC.
    const QDateTime local(QDate(year, month, day), QTime(hour, minute, second, millis), QTimeZone(offsetSeconds));
    if (!local.isValid())
        return std::nullopt;
    return local.toUTC();
}

} // namespace BackendTimestamp
