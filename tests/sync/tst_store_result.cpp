// Waiting in a coroutine for a store operation's completion (no backend, no store).
#include "TestSupport.h"

#include <QTest>
#ifndef Q_MOC_RUN // moc cannot read the standard library's concepts
#include "StoreResult.h"
#include <coroutine>
#include <exception>
#include <functional>
#endif

namespace {

// A coroutine its owner can destroy while it is suspended, as the frame of a
// task that went away.
struct Owned
{
    struct promise_type
    {
        Owned get_return_object() { return Owned{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() { }
        void unhandled_exception() { std::terminate(); }
    };
    explicit Owned(std::coroutine_handle<promise_type> handle) : handle(handle) { }
    Owned(const Owned &) = delete;
    ~Owned()
    {
        if (handle)
            handle.destroy();
    }
    std::coroutine_handle<promise_type> handle;
};

Owned waitFor(StoreResult<int> result, int *seen)
{
    *seen = co_await result;
}

} // namespace

class StoreResultTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    // The result reaches the coroutine whether it came before or after the wait.
    void resultComesBeforeOrAfterTheWait()
    {
        for (const bool before : {true, false}) {
            std::function<void(int)> complete;
            StoreResult<int> result([&](auto done) { complete = done; });
            if (before)
                complete(7);
            int seen = 0;
            Owned waiting = waitFor(result, &seen);
            if (!before) {
                QCOMPARE(seen, 0);
                complete(7);
            }
            QCOMPARE(seen, 7);
            QVERIFY(waiting.handle.done());
        }
    }

    // A coroutine gone before the store completes is not resumed.
    void coroutineGoneBeforeTheResult()
    {
        std::function<void(int)> complete;
        StoreResult<int> result([&](auto done) { complete = done; });
        int seen = 0;
        {
            Owned waiting = waitFor(result, &seen);
            QVERIFY(!waiting.handle.done());
        }
        complete(7);
        QCOMPARE(seen, 0);
    }
};

QTEST_GUILESS_MAIN(StoreResultTest)
#include "tst_store_result.moc"
