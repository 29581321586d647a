/*
 * Wraps one ICU GregorianCalendar behind a mutex, built from a given or environment-derived locale
 * and a Qt time zone turned into an ICU zone and read back. Every query reuses that single
 * calendar: it locks the mutex, clears the fields, then sets and reads them, so no two queries may
 * interleave. The Locked helpers expect the caller's lock. date() clamps the week through
 * weeksInYearLocked, which itself calls dateLocked. weekDays combines components() and
 * firstWeekday(), each locking on its own.
 */
#include "WeekCalendar.h"

#include <QByteArray>
#include <QtGlobal>
#include <algorithm>
#include <limits>
#include <mutex>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace {

// The locale that decides the first day of the week: LC_ALL, then LC_TIME, then
// LANG, as POSIX looks them up for dates. "da_DK.UTF-8@euro" -> "da_DK".
QByteArray userLocaleName()
{
    // The first variable that is set wins, even when it names only C or POSIX; later ones are not
    // consulted.
    for (const char *variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        QByteArray value = qgetenv(variable);
        if (value.isEmpty())
            continue;
        const qsizetype cut = value.indexOf('.');
        if (cut >= 0)
            value.truncate(cut);
        const qsizetype at = value.indexOf('@');
        if (at >= 0)
            value.truncate(at);
        // C and POSIX name no real locale, so both get the same fallback as an environment with
        // none of the variables set.
        if (value == "C" || value == "POSIX")
            return QByteArrayLiteral("en_US_POSIX");
        return value;
    }
    return QByteArrayLiteral("en_US_POSIX");
}

// Returns a heap zone for the calendar to own: ICU's zone of the same id when ICU knows it, else a
// fixed-offset zone under that id; an invalid Qt zone gives the host's zone.
icu::TimeZone *makeTimeZone(const QTimeZone &timeZone, const Clock &clock)
{
    if (timeZone.isValid()) {
        const QByteArray id = timeZone.id();
        icu::TimeZone *zone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id.constData()));
        // An id ICU cannot resolve comes back null or equal to the unknown zone; either is
        // discarded.
        if (zone && *zone != icu::TimeZone::getUnknown())
            return zone;
        delete zone;
        // A zone ICU does not know by name: keep at least its offset.
        const int offsetMs = timeZone.offsetFromUtc(clock.now()) * 1000;
        return new icu::SimpleTimeZone(offsetMs, icu::UnicodeString::fromUTF8(id.constData()));
    }
    return icu::TimeZone::detectHostTimeZone();
}

// An id Qt does not know becomes a fixed offset: ICU's raw offset is in milliseconds, so 3600000
// becomes QTimeZone(3600).
QTimeZone qtTimeZone(const icu::TimeZone &zone)
{
    std::string id;
    icu::UnicodeString name;
    zone.getID(name).toUTF8String(id);
    QTimeZone result(QByteArray::fromStdString(id));
    if (result.isValid())
        return result;
    return QTimeZone(zone.getRawOffset() / 1000);
}

// Since weeksInYearLocked asks for the year after, year 9999 finds no next first week and counts
// 52 weeks.
constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;

} // namespace

struct WeekCalendar::Private
{
    mutable std::mutex mutex;
    std::unique_ptr<icu::GregorianCalendar> calendar;
    QTimeZone timeZone;

    // Both below expect the mutex held.
    std::optional<QDateTime> dateLocked(int yearForWeekOfYear, int weekOfYear, int weekday, int hour, int minute,
                                        int second) const;
    int weeksInYearLocked(int yearForWeekOfYear) const;
};

WeekCalendar::WeekCalendar(const QByteArray &localeName, const QTimeZone &timeZone, Clock clock)
    : d(std::make_unique<Private>()), m_clock(std::move(clock))
{
    const QByteArray name = localeName.isEmpty() ? userLocaleName() : localeName;
    const icu::Locale locale(name.constData());
    UErrorCode status = U_ZERO_ERROR;
    // GregorianCalendar takes ownership of the zone; the locale only lends its
    // week rules (first day, minimal days in the first week).
    d->calendar = std::make_unique<icu::GregorianCalendar>(makeTimeZone(timeZone, m_clock), locale, status);
    // The retry builds a fresh zone, the first having been handed to the calendar that failed.
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        d->calendar = std::make_unique<icu::GregorianCalendar>(makeTimeZone(timeZone, m_clock),
                                                               icu::Locale("en_US_POSIX"), status);
    }
    // Proleptic Gregorian: no switch to the Julian calendar in 1582.
    d->calendar->setGregorianChange(U_DATE_MIN, status);
    // Read back from the calendar rather than the argument, so an invalid or unknown zone reports
    // the one in use.
    d->timeZone = qtTimeZone(d->calendar->getTimeZone());
}

WeekCalendar::~WeekCalendar() = default;

std::shared_ptr<WeekCalendar> WeekCalendar::system()
{
    // A function-local static: built once, on the first call from any thread, then shared by every
    // caller.
    static const std::shared_ptr<WeekCalendar> instance = std::make_shared<WeekCalendar>();
    return instance;
}

WeekCalendar::Components WeekCalendar::components(const QDateTime &date) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    UErrorCode status = U_ZERO_ERROR;
    auto &cal = *d->calendar;
    // Cleared because the calendar is shared and earlier queries leave fields set.
    cal.clear();
    cal.setTime(UDate(date.toMSecsSinceEpoch()), status);
    Components c;
    c.year = cal.get(UCAL_EXTENDED_YEAR, status);
    // ICU counts months from 0; adding 1 gives the 1...12 of Components.
    c.month = cal.get(UCAL_MONTH, status) + 1;
    c.day = cal.get(UCAL_DATE, status);
    c.weekOfYear = cal.get(UCAL_WEEK_OF_YEAR, status);
    c.yearForWeekOfYear = cal.get(UCAL_YEAR_WOY, status);
    c.weekday = cal.get(UCAL_DAY_OF_WEEK, status);
    c.hour = cal.get(UCAL_HOUR_OF_DAY, status);
    c.minute = cal.get(UCAL_MINUTE, status);
    c.second = cal.get(UCAL_SECOND, status);
    return c;
}

std::optional<QDateTime> WeekCalendar::Private::dateLocked(int yearForWeekOfYear, int weekOfYear, int weekday, int hour,
                                                           int minute, int second) const
{
    // Fields out of range are refused here because the calendar is made lenient below, which would
    // roll them into other days or weeks.
    if (yearForWeekOfYear < kMinYear || yearForWeekOfYear > kMaxYear || weekOfYear < 1 || weekOfYear > 53 || weekday < 1
        || weekday > 7 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    auto &cal = *calendar;
    UErrorCode status = U_ZERO_ERROR;
    cal.clear();
    cal.setLenient(true);
    cal.set(UCAL_YEAR_WOY, yearForWeekOfYear);
    cal.set(UCAL_WEEK_OF_YEAR, weekOfYear);
    cal.set(UCAL_DAY_OF_WEEK, weekday);
    cal.set(UCAL_HOUR_OF_DAY, hour);
    cal.set(UCAL_MINUTE, minute);
    cal.set(UCAL_SECOND, second);
    const UDate ms = cal.getTime(status);
    if (U_FAILURE(status))
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(ms), Qt::UTC);
}

// Example with Monday weeks and four minimal days: week 1 of 2021 begins on 4 January, the day
// before falls in week 53, so 2020 has 53 weeks.
int WeekCalendar::Private::weeksInYearLocked(int yearForWeekOfYear) const
{
    // The day before week 1 of the following year lies in the last week.
    const std::optional<QDateTime> nextFirst =
        dateLocked(yearForWeekOfYear + 1, 1, int(calendar->getFirstDayOfWeek()), 12, 0, 0);
    // No first week of the next year, as for 9999, falls back to 52.
    if (!nextFirst)
        return 52;
    auto &cal = *calendar;
    UErrorCode status = U_ZERO_ERROR;
    cal.clear();
    cal.setTime(UDate(nextFirst->toMSecsSinceEpoch()), status);
    cal.add(UCAL_DATE, -1, status);
    const int week = cal.get(UCAL_WEEK_OF_YEAR, status);
    return U_FAILURE(status) ? 52 : week;
}

std::optional<QDateTime> WeekCalendar::date(int yearForWeekOfYear, int weekOfYear, int weekday, int hour, int minute,
                                            int second) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Only the week's lower bound is checked here; a week above the year's count is clamped below,
    // so 60 in a 52-week year becomes 52.
    if (yearForWeekOfYear < kMinYear || yearForWeekOfYear > kMaxYear || weekOfYear < 1)
        return std::nullopt;
    // A week the target year does not have lands in its last week, so a card
    // never leaves its year.
    const int week = std::min(weekOfYear, d->weeksInYearLocked(yearForWeekOfYear));
    return d->dateLocked(yearForWeekOfYear, week, weekday, hour, minute, second);
}

std::pair<QDate, QDate> WeekCalendar::weekDays(const QDateTime &date) const
{
    const Components c = components(date);
    // The calendar's own year, month and day are used, so the range belongs to the day in the
    // calendar's zone.
    const QDate day(c.year, c.month, c.day);
    // Extended year 0, which QDate lacks, gives an invalid day and so an empty pair.
    if (!day.isValid())
        return {};
    // Example: weeks begin Monday (2) and the date is a Sunday (1): (1 - 2 + 7) % 7 = 6, so the
    // week began six days earlier.
    const int daysIntoWeek = (c.weekday - firstWeekday() + 7) % 7;
    const QDate first = day.addDays(-daysIntoWeek);
    return {first, first.addDays(6)};
}

int WeekCalendar::firstWeekday() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return int(d->calendar->getFirstDayOfWeek());
}

QTimeZone WeekCalendar::timeZone() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->timeZone;
}
