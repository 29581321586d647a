#include "NextEmission.h"

#include <QCoroTask>
#include <QObject>
#include <QtTest>
#include <chrono>

using namespace std::chrono_literals;

namespace {

class Emitter : public QObject
{
    Q_OBJECT

signals:
    void fired();
};

// Waits for one emission (or the timeout), counts the wake, and ends: its frame
// is gone once it has been resumed.
QCoro::Task<void> waitOnce(Emitter *emitter, int *wakes, std::optional<std::chrono::milliseconds> timeout)
{
    co_await NextEmission(emitter, &Emitter::fired, timeout);
    ++*wakes;
}

} // namespace

class NextEmissionTest : public QObject
{
    Q_OBJECT

private slots:
    void resumesOnceWhenTheSignalComesTwiceBeforeTheEventLoopRuns_data()
    {
        QTest::addColumn<bool>("withTimeout");
        QTest::newRow("no timeout") << false;
        QTest::newRow("with a timeout") << true;
    }

    void resumesOnceWhenTheSignalComesTwiceBeforeTheEventLoopRuns()
    {
        // Both emissions are queued before the first resumes the coroutine,
        // which then ends: the second finds the wait over (a wait that handed
        // the queued call its awaiter resumed a freed frame here).
        QFETCH(bool, withTimeout);
        Emitter emitter;
        int wakes = 0;
        QCoro::Task<void> task = waitOnce(&emitter, &wakes, withTimeout ? std::optional(10s) : std::nullopt);
        emit emitter.fired();
        emit emitter.fired();
        QTRY_VERIFY(task.isReady());
        QCoreApplication::sendPostedEvents();
        QCOMPARE(wakes, 1);
    }

    void theTimeoutResumesOnceAndALaterSignalFindsTheWaitOver()
    {
        Emitter emitter;
        int wakes = 0;
        QCoro::Task<void> task = waitOnce(&emitter, &wakes, 1ms);
        QTRY_VERIFY(task.isReady());
        QCOMPARE(wakes, 1);
        emit emitter.fired();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(wakes, 1);
    }

    void aSignalBeforeTheTimeoutResumesAtOnce()
    {
        Emitter emitter;
        int wakes = 0;
        QCoro::Task<void> task = waitOnce(&emitter, &wakes, 1h);
        QCOMPARE(wakes, 0);
        emit emitter.fired();
        QTRY_VERIFY(task.isReady());
        QCOMPARE(wakes, 1);
    }
};

QTEST_GUILESS_MAIN(NextEmissionTest)
#include "tst_next_emission.moc"
