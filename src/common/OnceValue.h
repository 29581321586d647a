#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

// A value given once, on any thread, to whoever holds a copy of this handle,
// which may wait for it with a bound. Only for the launch, where no event loop
// runs yet to deliver a result (the front card and its picture, read while the
// toolkit starts, to the window's picture cache); everywhere else a result comes
// back through PoolTask or co_await.
template <typename T>
class OnceValue
{
    struct State
    {
        std::mutex mutex;
        std::condition_variable given;
        std::optional<T> value;
    };

public:
    // The first value given stays.
    void set(T value) const
    {
        {
            const std::lock_guard lock(m_state->mutex);
            if (m_state->value)
                return;
            m_state->value.emplace(std::move(value));
        }
        m_state->given.notify_all();
    }
    bool isReady() const
    {
        const std::lock_guard lock(m_state->mutex);
        return m_state->value.has_value();
    }
    // True once the value is there, waiting at most `limit` for it.
    bool waitFor(std::chrono::milliseconds limit) const
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->given.wait_for(lock, limit, [this] { return m_state->value.has_value(); });
    }
    // Waits as long as it takes.
    const T &get() const
    {
        std::unique_lock lock(m_state->mutex);
        m_state->given.wait(lock, [this] { return m_state->value.has_value(); });
        return *m_state->value;
    }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
