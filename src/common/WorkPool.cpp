#include "WorkPool.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

namespace {

QThreadPool *makePool()
{
    auto *made = new QThreadPool;
    made->setObjectName(QStringLiteral("plenwick work pool"));
    made->setMaxThreadCount(QThread::idealThreadCount());
    // The application's end waits for the jobs under way, as it does for Qt's
    // global pool: a job may still be using the toolkit (scaling a picture,
    // reading fonts) that the application takes down.
    qAddPostRoutine([] { workPool().waitForDone(); });
    return made;
}

} // namespace

QThreadPool &workPool()
{
    // Never destroyed: jobs let go of values while the process ends.
    static QThreadPool *const pool = makePool();
    return *pool;
}

QThreadPool &paintingPool()
{
    return *QThreadPool::globalInstance();
}
