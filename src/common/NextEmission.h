#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

// Waits, in a coroutine on the sender's thread, for the next emission of one of
// the sender's signals, or for `timeout` if one is given: the coroutine is
// resumed once, by whichever comes first, through the event loop.
//
//     co_await NextEmission(this, &SharedYearSync::remoteWorkFinished, left);
//
// The queued calls hold the wait's state, never the awaiter: an emission queued
// after the coroutine was resumed (the signal came twice before the event loop
// ran, or after the timeout) finds the wait over and does nothing. qCoro's own
// signal wait hands its queued call the awaiter itself, which by then may be gone
// with the coroutine. When the sender is destroyed first, the coroutine is never
// resumed.
template <typename Sender, typename Signal>
class NextEmission
{
    struct State
    {
        std::coroutine_handle<> waiter;
        QMetaObject::Connection connection;
    };

public:
    NextEmission(Sender *sender, Signal signal, std::optional<std::chrono::milliseconds> timeout = std::nullopt)
        : m_sender(sender), m_signal(signal), m_timeout(timeout)
    {
    }
    ~NextEmission()
    {
        if (m_state) {
            m_state->waiter = nullptr;
            QObject::disconnect(m_state->connection);
        }
    }
    // Moved only before it is awaited (into the coroutine's frame).
    NextEmission(NextEmission &&) noexcept = default;
    NextEmission(const NextEmission &) = delete;
    NextEmission &operator=(const NextEmission &) = delete;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        m_state = std::make_shared<State>();
        m_state->waiter = waiter;
        const auto wake = [weak = std::weak_ptr<State>(m_state)] {
            const std::shared_ptr<State> state = weak.lock();
            if (!state)
                return;
            QObject::disconnect(state->connection);
            if (std::coroutine_handle<> resumed = std::exchange(state->waiter, nullptr))
                resumed.resume();
        };
        m_state->connection = QObject::connect(m_sender, m_signal, m_sender, wake, Qt::QueuedConnection);
        if (m_timeout)
            QTimer::singleShot(*m_timeout, m_sender, wake);
    }
    void await_resume() const noexcept { }

private:
    Sender *m_sender;
    Signal m_signal;
    std::optional<std::chrono::milliseconds> m_timeout;
    std::shared_ptr<State> m_state;
};
