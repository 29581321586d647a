#include "PoolTask.h"

PoolTask::Detail::Relay::Relay() = default;

PoolTask::Detail::Delivery::Delivery(QObject *context, Relay *relay, std::unique_ptr<Call> call)
    : m_call(std::move(call))
{
    // The context's destructor runs on its thread: `done` goes with it there.
    connect(context, &QObject::destroyed, this, [this] { delete this; }, Qt::DirectConnection);
    connect(relay, &Relay::finished, this, &Delivery::deliver, Qt::QueuedConnection);
    if (thread() != context->thread())
        moveToThread(context->thread());
}

void PoolTask::Detail::Delivery::deliver()
{
    // `done` goes at the end of this call, on this thread. This object, empty
    // by then, goes on a later turn, or with the context when `done` destroys it.
    const std::unique_ptr<Call> call = std::move(m_call);
    deleteLater();
    (*call)();
}
