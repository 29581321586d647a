/*
 * Keeps one process-wide record, guarded by a mutex, of whether the first frame is awaited and of
 * the work held back for it. expect sets the flag, whenShown queues work while it is set, and
 * shown clears it and posts each queued item to its context's thread.
 */
#include "FirstFrame.h"

#include <QList>
#include <QPointer>
#include <mutex>

namespace FirstFrame {

namespace {

struct Waiting
{
    QPointer<QObject> context;
    std::function<void()> work;
};

struct State
{
    std::mutex mutex;
    bool pending = false;
    QList<Waiting> waiting;
};

State &state()
{
    static State instance;
    return instance;
}

void post(const Waiting &waiting)
{
    if (waiting.context)
        QMetaObject::invokeMethod(waiting.context.data(), waiting.work, Qt::QueuedConnection);
}

} // namespace

void expect()
{
    const std::lock_guard lock(state().mutex);
    state().pending = true;
}

void shown()
{
    QList<Waiting> waiting;
    {
        const std::lock_guard lock(state().mutex);
        // A second shown(), or one with no expect() before it, does nothing.
        if (!state().pending)
            return;
        state().pending = false;
        // The list is taken under the lock but posted outside it; work offered after the flag is
        // cleared runs at once instead.
        waiting = std::exchange(state().waiting, {});
    }
    for (const Waiting &each : waiting)
        post(each);
}

bool isPending()
{
    const std::lock_guard lock(state().mutex);
    return state().pending;
}

void whenShown(QObject *context, std::function<void()> work)
{
    {
        const std::lock_guard lock(state().mutex);
        if (state().pending) {
            state().waiting.append({context, std::move(work)});
            return;
        }
    }
    // A null context means the work is not run at all.
    if (context)
        work();
}

} // namespace FirstFrame
