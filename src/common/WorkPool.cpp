#include "WorkPool.h"

#include <QThread>
#include <QThreadPool>

QThreadPool &workPool()
{
    // Never destroyed: jobs let go of values while the process ends.
    static QThreadPool *const pool = [] {
        auto *made = new QThreadPool;
        made->setObjectName(QStringLiteral("plenwick work pool"));
        made->setMaxThreadCount(QThread::idealThreadCount());
        return made;
    }();
    return *pool;
}
