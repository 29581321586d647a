#include "PoolTask.h"

#include <QAbstractEventDispatcher>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

// A capture of `done` that records the thread letting go of its last copy.
struct DestroyedOn
{
    std::atomic<QThread *> *thread;
    ~DestroyedOn() { thread->store(QThread::currentThread()); }
};

// The event loop of a context's thread that can hold the thread posting to it:
// once `holdNextPoster` is set, the next thread to post an event here waits in
// wakeUp() (which Qt calls right after queuing the event) until this thread has
// delivered it. Whatever the poster does after posting then comes after the
// delivery, every time. A signal's poster is held with the receiver's connection
// lock still taken, so the delivery must not need that lock (PoolTask's does
// not). Timers and socket notifiers are not needed here.
class HoldingDispatcher : public QAbstractEventDispatcher
{
public:
    std::atomic<bool> holdNextPoster = false;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override
    {
        bool posterHeld = false;
        {
            std::unique_lock lock(m_mutex);
            if (flags.testFlag(QEventLoop::WaitForMoreEvents))
                m_changed.wait(lock, [this] { return m_woken; });
            m_woken = false;
            posterHeld = std::exchange(m_posterHeld, false);
        }
        emit awake();
        QCoreApplication::sendPostedEvents();
        if (posterHeld)
            m_delivered.release();
        return true;
    }
    void wakeUp() override
    {
        const bool hold = holdNextPoster.exchange(false);
        {
            const std::lock_guard lock(m_mutex);
            m_woken = true;
            m_posterHeld = m_posterHeld || hold;
        }
        m_changed.notify_one();
        if (hold)
            m_delivered.acquire();
    }
    void interrupt() override { wakeUp(); }

    void registerSocketNotifier(QSocketNotifier *) override { }
    void unregisterSocketNotifier(QSocketNotifier *) override { }
    void registerTimer(int, qint64, Qt::TimerType, QObject *) override { }
    bool unregisterTimer(int) override { return false; }
    bool unregisterTimers(QObject *) override { return false; }
    QList<TimerInfo> registeredTimers(QObject *) const override { return {}; }
    int remainingTime(int) override { return -1; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_woken = false;
    bool m_posterHeld = false;
    QSemaphore m_delivered;
};

} // namespace

class TestPoolTask : public QObject
{
    Q_OBJECT

private slots:
    void resultArrivesMovedOnTheCallersThread();
    void droppedWhenTheContextGoesFirst();
    void deliveredAndLetGoOfOnTheContextsOwnThread();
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
    std::atomic<QThread *> doneDestroyedOn = nullptr;
    {
        QObject context;
        PoolTask::run(
            &context,
            [&release, &workEnded, held] {
                release.acquire();
                workEnded = true;
                return held;
            },
            [&called, witness = std::make_shared<DestroyedOn>(&doneDestroyedOn)](std::shared_ptr<int>) {
                called = true;
            });
    }
    // `done` went with the context, on its thread, while the work still runs.
    QCOMPARE(doneDestroyedOn.load(), QThread::currentThread());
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

void TestPoolTask::deliveredAndLetGoOfOnTheContextsOwnThread()
{
    // A context living on another thread with an event loop gets the result
    // there, and `done` is destroyed there too, also when the delivery is over
    // before the pool thread has finished with its part: the work has the pool
    // thread held after posting until the context's thread has delivered.
    auto *dispatcher = new HoldingDispatcher;
    QThread other;
    other.setEventDispatcher(dispatcher);
    QObject context;
    context.moveToThread(&other);
    other.start();
    // The context is destroyed only once its thread has ended.
    const auto stop = qScopeGuard([&other] {
        other.quit();
        other.wait();
    });
    std::atomic<QThread *> doneThread = nullptr;
    std::atomic<QThread *> doneDestroyedOn = nullptr;
    PoolTask::run(
        &context,
        [dispatcher] {
            dispatcher->holdNextPoster = true;
            return 7;
        },
        [&doneThread, witness = std::make_shared<DestroyedOn>(&doneDestroyedOn)](int) {
            doneThread = QThread::currentThread();
        });
    QTRY_VERIFY(doneDestroyedOn.load() != nullptr);
    QCOMPARE(doneThread.load(), &other);
    QCOMPARE(doneDestroyedOn.load(), &other);
}

QTEST_GUILESS_MAIN(TestPoolTask)
#include "tst_pool_task.moc"
