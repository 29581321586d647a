#pragma once

#include "PoolTask.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

// One value made on another thread for a coroutine that waits for it on the
// thread of a context object (here always the main thread):
//
//     Handoff<Result> handoff;
//     startElsewhere([sender = handoff.sender(), context] { sender.send(context, work()); });
//     Result result = co_await handoff;
//
// The value is moved from the producer to the coroutine, never copied, so the
// coroutine holds the only reference and nothing is left behind for its thread to
// free later (as a QFuture's result store would). The coroutine is resumed by a
// queued call on the context's thread, which must be the coroutine's own. When the
// waiting coroutine is gone before the value arrives, or the context object was
// deleted, the value is dropped unseen; a value never sent leaves the coroutine
// waiting for good. The producer must keep the context object alive until it has
// sent. A value that arrived before the coroutine came to await it (it awaited
// something else meanwhile) is taken at once.
template <typename T>
class Handoff
{
    struct State
    {
        std::optional<T> value;         // written once by the producer, before it posts
        bool arrived = false;           // the context's thread only: the posted call has run
        std::coroutine_handle<> waiter; // the context's thread only
    };

public:
    // The producer's end; it may be copied to and used on any thread, once.
    class Sender
    {
    public:
        void send(QObject *context, T value) const
        {
            m_state->value.emplace(std::move(value));
            QMetaObject::invokeMethod(
                context,
                [state = m_state] {
                    state->arrived = true;
                    if (std::coroutine_handle<> waiter = std::exchange(state->waiter, nullptr))
                        waiter.resume();
                },
                Qt::QueuedConnection);
        }

    private:
        friend class Handoff;
        explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) { }
        std::shared_ptr<State> m_state;
    };

    Handoff() : m_state(std::make_shared<State>()) { }
    ~Handoff() { m_state->waiter = nullptr; }
    Handoff(const Handoff &) = delete;
    Handoff &operator=(const Handoff &) = delete;

    Sender sender() const { return Sender(m_state); }

    // The value can only arrive through the context's event loop: the coroutine
    // suspends unless that has already happened.
    class Awaiter
    {
    public:
        bool await_ready() const noexcept { return m_state->arrived; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { m_state->waiter = waiter; }
        T await_resume() { return std::move(*m_state->value); }

    private:
        friend class Handoff;
        explicit Awaiter(std::shared_ptr<State> state) : m_state(std::move(state)) { }
        std::shared_ptr<State> m_state;
    };
    Awaiter operator co_await() const { return Awaiter(m_state); }

private:
    std::shared_ptr<State> m_state;
};

// Runs `work` (which returns an Outcome) on the work pool (PoolTask) and hands
// its outcome to the awaiting coroutine on the main thread, moved: the coroutine
// then holds the only reference to what was made, and nothing is left for the
// main thread to free afterwards.
template <typename Outcome, typename Work>
QCoro::Task<Outcome> onPool(Work work)
{
    Handoff<Outcome> handoff;
    QObject *context = QCoreApplication::instance(); // lives until the pool has finished
    auto job = std::make_shared<Work>(std::move(work));
    PoolTask::start([job, sender = handoff.sender(), context] {
        Outcome outcome = (*job)();
        sender.send(context, std::move(outcome));
    });
    Outcome outcome = co_await handoff;
    co_return outcome;
}
