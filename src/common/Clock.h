#pragma once

#include <QDateTime>
#include <functional>
#include <utility>

// Wall-clock time: every part of the program that asks what time it is asks a
// Clock. The program has one, the system's (made with the store's calendar,
// WeekCalendar::system(), and handed down by the application object); tests
// hand down a clock they set and move (tests/common/TestClock.h).
//
// A small value: copies read the same source. Reading it is thread-safe as
// long as its source is. Durations (timers, animations) are not read here:
// they use QElapsedTimer.
class Clock
{
public:
    using Source = std::function<QDateTime()>;

    // The system's wall clock.
    Clock() = default;
    // Time as `source` gives it (a test's clock).
    explicit Clock(Source source) : m_source(std::move(source)) { }
    static Clock system() { return Clock(); }

    // The current time, in UTC.
    QDateTime now() const;

private:
    Source m_source; // null: the system's wall clock
};
