#pragma once

#include "Clock.h"

#include <QDateTime>
#include <QTimeZone>
#include <atomic>
#include <chrono>
#include <memory>

namespace PlenwickTest {

// The clock tests hand to the calendar, the gateway and the synchronisation:
// it stands still where it was set and moves only when the test moves it.
// Every Clock made from it (clock()) reads the same time, also after the
// TestClock itself is gone, and from any thread (the store's worker reads the
// calendar's clock).
class TestClock
{
public:
    explicit TestClock(const QDateTime &start) : m_msecs(std::make_shared<std::atomic<qint64>>()) { set(start); }

    void set(const QDateTime &time) { m_msecs->store(time.toMSecsSinceEpoch()); }
    void advance(std::chrono::milliseconds by) { m_msecs->fetch_add(by.count()); }
    QDateTime now() const { return QDateTime::fromMSecsSinceEpoch(m_msecs->load(), QTimeZone::utc()); }

    Clock clock() const
    {
        return Clock([msecs = m_msecs] { return QDateTime::fromMSecsSinceEpoch(msecs->load(), QTimeZone::utc()); });
    }

private:
    std::shared_ptr<std::atomic<qint64>> m_msecs;
};

} // namespace PlenwickTest
