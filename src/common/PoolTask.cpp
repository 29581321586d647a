#include "PoolTask.h"

PoolTask::Detail::Relay::Relay() = default;
