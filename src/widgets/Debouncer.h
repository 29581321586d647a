#pragma once

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Hands a value to an action only after a quiet period in which no newer value
// arrived. Each send() replaces the value and moves the deadline to dueTime after
// the call; when the deadline passes, the action runs once, on the main thread,
// with the latest value. The value is kept after the run, but the action runs
// again only after the next send().
//
// A pending run keeps the debouncer alive: a value still waiting reaches the
// action even when the owner has let go of its debouncer in the meantime (a card
// view closed while its notes are waiting to be saved). Create it with create().
template <typename T>
class Debouncer : public std::enable_shared_from_this<Debouncer<T>>
{
public:
    using Action = std::function<void(const T &)>;

    static std::shared_ptr<Debouncer> create(std::chrono::milliseconds dueTime, Action action)
    {
        return std::shared_ptr<Debouncer>(new Debouncer(dueTime, std::move(action)));
    }

    // Main thread only.
    void send(const T &newValue)
    {
        m_value = newValue;
        const quint64 run = ++m_latestRun; // any earlier pending run is now void
        std::shared_ptr<Debouncer> self = this->shared_from_this();
        QTimer::singleShot(m_dueTime, QCoreApplication::instance(), [self, run] {
            if (run != self->m_latestRun || !self->m_value)
                return;
            self->m_pending = false;
            self->m_action(*self->m_value);
        });
        m_pending = true;
    }

    bool isPending() const { return m_pending; }
    std::chrono::milliseconds dueTime() const { return m_dueTime; }
    void setDueTime(std::chrono::milliseconds dueTime) { m_dueTime = dueTime; }
    const std::optional<T> &value() const { return m_value; }

private:
    Debouncer(std::chrono::milliseconds dueTime, Action action) : m_action(std::move(action)), m_dueTime(dueTime) { }

    Action m_action;
    std::chrono::milliseconds m_dueTime;
    std::optional<T> m_value;
    quint64 m_latestRun = 0;
    bool m_pending = false;
};
