#pragma once

#include "PoolTask.h"

#include <utility>

// Lets go of a value that holds megabytes (a list of cards with their picture
// texts) on the work pool: giving that memory back on the main thread would
// hold it up for a frame or more. `held` is left empty.
template <typename Held>
void letGoOnPool(Held &held)
{
    if (held.isEmpty())
        return;
    PoolTask::start([gone = std::exchange(held, Held())]() mutable { gone.clear(); });
}
