#pragma once

#include "WorkPool.h"

#include <QObject>
#include <QThreadPool>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// The program's one way to run work off the main thread and have its result
// back: `work` runs on the program's work pool (workPool()), and `done` gets
// what it returned on the thread of `context` (the thread it has when run is
// called), through that thread's event loop (never at once, also when the work
// is quick). Once `context` is destroyed `done` is dropped: not called. The
// result is moved, never copied, so it may be move-only or hold megabytes.
//
//     PoolTask::run(this, [path] { return WeekFile::read(path); },
//                   [this](WeekFile::ReadResult read) { ... });
//
// `done`, and everything it holds, is destroyed on the context's thread, never
// on a pool thread: right after it has been called, or, when it never is, as
// `context` is destroyed (from its destructor, on its thread), however the
// pool thread's last steps and the delivery interleave. So `done` may hold what
// only that thread may touch or let go of; it is kept until then, also when the
// work never ends. The work, and a result never delivered, go with whichever
// thread lets go of them last.
//
// `start` runs work whose result nobody waits for (warming a cache, letting go
// of memory).
namespace PoolTask {

namespace Detail {

// Carries the finished work's signal from the pool to the context's thread. Its
// queued connection to the Delivery is what makes a late signal harmless: once
// the Delivery is gone, Qt removes the connection and any call already posted,
// under its own locks. Made on the caller's thread, then tied to no thread, so
// the pool may emit and delete it.
class Relay : public QObject
{
    Q_OBJECT

public:
    Relay();

signals:
    void finished();
};

// Holds `done` on the context's thread. It lives there, takes the relay's queued
// call there and lets go of `done` there: once it has called it, or when the
// context is destroyed first (then it is deleted with it). The connection to it
// holds nothing of `done`, so whichever thread lets go of that connection or of
// the posted call last, nothing of `done` goes with them.
class Delivery : public QObject
{
    Q_OBJECT

public:
    struct Call
    {
        virtual ~Call() = default;
        virtual void operator()() = 0;
    };

    // Made on the caller's thread, which leaves it alone afterwards: it calls
    // `call` once `relay` has finished.
    Delivery(QObject *context, Relay *relay, std::unique_ptr<Call> call);

private:
    void deliver();

    std::unique_ptr<Call> m_call;
};

} // namespace Detail

template <typename Work>
void start(Work work)
{
    workPool().start(std::move(work));
}

// As run below, on another pool (paintingPool()).
template <typename Work, typename Done>
void run(QThreadPool &pool, QObject *context, Work work, Done done)
{
    using Result = std::invoke_result_t<Work &>;
    struct Carried
    {
        Work work;
        std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    };
    struct Call final : Detail::Delivery::Call
    {
        Call(std::shared_ptr<Carried> carried, Done done) : carried(std::move(carried)), done(std::move(done)) { }
        void operator()() override
        {
            if constexpr (std::is_void_v<Result>)
                done();
            else
                done(std::move(*carried->result));
        }
        std::shared_ptr<Carried> carried;
        Done done;
    };
    auto carried = std::make_shared<Carried>(Carried{std::move(work)});
    auto *relay = new Detail::Relay;
    new Detail::Delivery(context, relay, std::make_unique<Call>(carried, std::move(done)));
    relay->moveToThread(nullptr);
    pool.start([carried, relay]() mutable {
        if constexpr (std::is_void_v<Result>)
            carried->work();
        else
            carried->result.emplace(carried->work());
        emit relay->finished();
        delete relay;
    });
}

template <typename Work, typename Done>
void run(QObject *context, Work work, Done done)
{
    run(workPool(), context, std::move(work), std::move(done));
}

} // namespace PoolTask
