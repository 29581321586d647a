#include "PoolTask.h"

#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <atomic>
#include <memory>

class TestPoolTask : public QObject
{
    Q_OBJECT

private slots:
    void resultArrivesMovedOnTheCallersThread();
    void droppedWhenTheContextGoesFirst();
    void deliveredOnTheContextsOwnThread();
};

void TestPoolTask::resultArrivesMovedOnTheCallersThread()
{
    QObject context;
    QThread *workThread = nullptr;
    QThread *doneThread = nullptr;
    std::unique_ptr<int> got;
    int voidDone = 0;
    PoolTask::run(
        &context,
        [&workThread] {
            workThread = QThread::currentThread();
            return std::make_unique<int>(42); // move-only
        },
        [&](std::unique_ptr<int> value) {
            doneThread = QThread::currentThread();
            got = std::move(value);
        });
    PoolTask::run(
        &context, [] {}, [&voidDone] { ++voidDone; });
    // Never at once, even when the work is quick: the caller's turn ends first.
    QVERIFY(!got);
    QTRY_VERIFY(got && voidDone == 1);
    QCOMPARE(*got, 42);
    QVERIFY(workThread != QThread::currentThread());
    QCOMPARE(doneThread, QThread::currentThread());
}

void TestPoolTask::droppedWhenTheContextGoesFirst()
{
    // The work is held until the context is gone, so its result arrives after.
    QSemaphore release;
    auto held = std::make_shared<int>(0);
    bool called = false;
    bool workEnded = false;
    {
        QObject context;
        PoolTask::run(
            &context,
            [&release, &workEnded, held] {
                release.acquire();
                workEnded = true;
                return held;
            },
            [&called](std::shared_ptr<int>) { called = true; });
    }
    release.release();
    // Once the result and the dropped delivery are let go of, only this copy is left.
    QTRY_VERIFY(workEnded && held.use_count() == 1);
    QCoreApplication::processEvents();
    QVERIFY(!called);

    // A result already posted when the context goes is dropped too.
    auto context = std::make_unique<QObject>();
    PoolTask::run(
        context.get(), [] { return 1; }, [&called](int) { called = true; });
    // No turn of the event loop meanwhile: the delivery is posted, not yet run.
    workPool().waitForDone();
    context.reset();
    QCoreApplication::processEvents();
    QVERIFY(!called);
}

void TestPoolTask::deliveredOnTheContextsOwnThread()
{
    // A context living on another thread with an event loop gets the result there.
    QThread other;
    other.start();
    QObject context;
    context.moveToThread(&other);
    std::atomic<QThread *> doneThread = nullptr;
    PoolTask::run(
        &context, [] { return 7; }, [&doneThread](int) { doneThread = QThread::currentThread(); });
    QTRY_VERIFY(doneThread.load() != nullptr);
    QCOMPARE(doneThread.load(), &other);
    other.quit();
    other.wait();
}

QTEST_GUILESS_MAIN(TestPoolTask)
#include "tst_pool_task.moc"
