#include "StoreWorker.h"

StoreWorker::StoreWorker()
{
    m_pool.setMaxThreadCount(1);
    m_pool.setExpiryTimeout(-1);
}

StoreWorker::~StoreWorker()
{
    m_pool.waitForDone();
}

void StoreWorker::run(std::function<void()> job)
{
    // One thread and equal priorities: the pool runs jobs first in, first out.
    m_pool.start(std::move(job));
}

void StoreWorker::waitForDone()
{
    m_pool.waitForDone();
}
