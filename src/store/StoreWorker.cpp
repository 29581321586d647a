#include "StoreWorker.h"

#include <QtConcurrent/QtConcurrentMap>
#include <numeric>
#include <vector>

namespace {
// Enough to keep the disk busy while other files are being copied; more only
// adds threads waiting on the same journal.
constexpr int kHelperThreads = 4;
} // namespace

StoreWorker::StoreWorker()
{
    m_pool.setMaxThreadCount(1);
    m_pool.setExpiryTimeout(-1);
    m_helpers.setMaxThreadCount(kHelperThreads);
}

StoreWorker::~StoreWorker()
{
    m_pool.waitForDone();
    m_helpers.waitForDone();
}

void StoreWorker::run(std::function<void()> job)
{
    // One thread and equal priorities: the pool runs jobs first in, first out.
    m_pool.start(std::move(job));
}

bool StoreWorker::waitForDone(QDeadlineTimer deadline)
{
    return m_pool.waitForDone(deadline.isForever() ? -1 : int(deadline.remainingTime()));
}

void StoreWorker::runInParallel(qsizetype count, const std::function<void(qsizetype)> &work)
{
    if (count <= 1) {
        if (count == 1)
            work(0);
        return;
    }
    std::vector<qsizetype> parts(static_cast<size_t>(count));
    std::iota(parts.begin(), parts.end(), qsizetype(0));
    QtConcurrent::blockingMap(&m_helpers, parts, [&work](qsizetype part) { work(part); });
}
