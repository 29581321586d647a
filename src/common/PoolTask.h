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
// what it returned on the thread of `context`, through that thread's event loop
// (never at once, also when the work is quick). Once `context` is destroyed `done` is dropped: not
// called, and nothing it holds is touched on that thread. The result is moved,
// never copied, so it may be move-only or hold megabytes.
//
//     PoolTask::run(this, [path] { return WeekFile::read(path); },
//                   [this](WeekFile::ReadResult read) { ... });
//
// `start` runs work whose result nobody waits for (warming a cache, letting go
// of memory).
namespace PoolTask {

namespace Detail {

// Carries the finished work's signal from the pool to the context's thread: the
// queued connection to `context` is what drops the delivery once `context` is
// gone (Qt removes it, and the posted call, under its own locks). Made on the
// caller's thread, then tied to no thread, so the pool may emit and delete it.
class Relay : public QObject
{
    Q_OBJECT

public:
    Relay();

signals:
    void finished();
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
    auto carried = std::make_shared<Carried>(Carried{std::move(work)});
    auto *relay = new Detail::Relay;
    QObject::connect(
        relay, &Detail::Relay::finished, context,
        [carried, done = std::move(done)]() mutable {
            if constexpr (std::is_void_v<Result>)
                done();
            else
                done(std::move(*carried->result));
        },
        Qt::QueuedConnection);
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
