#pragma once

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The result of a store operation that reports through a completion, for a
// coroutine to wait for:
//
//     CardRead read = co_await StoreResult<CardRead>([&](auto done) { store->readCard(..., done); });
//
// The operation starts when this is made (`start` is given the completion to
// pass on). The store always completes through the main thread's event queue,
// before or after a coroutine comes to wait. Copies of this share the result,
// which is awaited once: the coroutine that awaits takes it moved (so nothing
// of it is left behind for the copies to hold). A coroutine destroyed while it waits
// is no longer resumed: its wait ends with its frame. When the store is gone
// first, the completion never comes and a waiting coroutine stays suspended.
// Main thread only.
template <typename T>
class StoreResult
{
    struct State
    {
        std::optional<T> value;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    template <typename Start>
    explicit StoreResult(Start start) : m_state(std::make_shared<State>())
    {
        start([state = m_state](T value) {
            state->value = std::move(value);
            // Resuming one may add or end others: take the list first.
            const std::vector<std::coroutine_handle<>> waiters = std::exchange(state->waiters, {});
            for (const std::coroutine_handle<> waiter : waiters)
                waiter.resume();
        });
    }

    class Awaiter
    {
    public:
        explicit Awaiter(std::shared_ptr<State> state) : m_state(std::move(state)) { }
        Awaiter(const Awaiter &) = delete;
        Awaiter &operator=(const Awaiter &) = delete;
        // Gone with the coroutine's frame: a completion that comes later passes it by.
        ~Awaiter()
        {
            if (m_waiter)
                std::erase(m_state->waiters, m_waiter);
        }
        bool await_ready() const noexcept { return m_state->value.has_value(); }
        void await_suspend(std::coroutine_handle<> waiter)
        {
            m_waiter = waiter;
            m_state->waiters.push_back(waiter);
        }
        T await_resume()
        {
            m_waiter = nullptr;
            return std::move(*m_state->value);
        }

    private:
        std::shared_ptr<State> m_state;
        std::coroutine_handle<> m_waiter;
    };
    Awaiter operator co_await() const { return Awaiter(m_state); }

private:
    std::shared_ptr<State> m_state;
};
