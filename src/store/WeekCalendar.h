#pragma once

#include "Clock.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QTimeZone>
#include <memory>
#include <optional>
#include <utility>

// The one place for week arithmetic: a Gregorian calendar (ICU) in the user's
// locale (first day of week, minimal days in the first week) and time zone.
// Every component is computed in the calendar's time zone. Thread-safe: the
// store's worker and the main thread share one instance.
//
// Tests inject a locale, a time zone and their clock (TestClock).
class WeekCalendar
{
public:
    struct Components
    {
        int year = 0;              // calendar year
        int month = 0;             // 1...12
        int day = 0;               // day of month
        int weekOfYear = 0;        // 1...53
        int yearForWeekOfYear = 0; // week-based year
        int weekday = 0;           // 1 = Sunday ... 7 = Saturday
        int hour = 0;
        int minute = 0;
        int second = 0;
    };

    // localeName like "en_US" or "da_DK"; empty = the user's locale.
    // An invalid time zone = the system time zone.
    explicit WeekCalendar(const QByteArray &localeName = {}, const QTimeZone &timeZone = {},
                          Clock clock = Clock::system());
    ~WeekCalendar();
    WeekCalendar(const WeekCalendar &) = delete;
    WeekCalendar &operator=(const WeekCalendar &) = delete;

    // The calendar every part of the program uses unless a test injects another.
    static std::shared_ptr<WeekCalendar> system();

    Components components(const QDateTime &date) const;
    int year(const QDateTime &date) const { return components(date).year; }
    int weekOfYear(const QDateTime &date) const { return components(date).weekOfYear; }
    int yearForWeekOfYear(const QDateTime &date) const { return components(date).yearForWeekOfYear; }

    // The date of (week-based year, week, weekday, time). A week the target year
    // does not have (53 in a 52-week year) is clamped to that year's last week.
    // Nothing when the calendar cannot form the date.
    std::optional<QDateTime> date(int yearForWeekOfYear, int weekOfYear, int weekday, int hour = 0, int minute = 0,
                                  int second = 0) const;

    // The first and the last day of the week that holds the date, in the
    // calendar's time zone: Sunday to Saturday where weeks begin on Sunday,
    // Monday to Sunday where they begin on Monday. Every range of dates shown
    // for a week comes from here, so it always names the week its number does.
    std::pair<QDate, QDate> weekDays(const QDateTime &date) const;

    // 1 = Sunday ... 7 = Saturday.
    int firstWeekday() const;
    QTimeZone timeZone() const;

    // The clock the calendar was made with: the program's one clock (the
    // system's), or a test's. Set once, at construction.
    const Clock &clock() const { return m_clock; }
    QDateTime now() const { return m_clock.now(); }
    int currentYear() const { return year(now()); }

private:
    struct Private;
    std::unique_ptr<Private> d;
    const Clock m_clock;
};
