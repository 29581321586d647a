#pragma once

// Timing the turns of a GUI thread's event loop: the pull bench's main thread,
// and the bare window it is measured against (bench_frame_floor).

#include <QApplication>
#include <QList>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <unistd.h>
#include <vector>

namespace EventLoopTurns {

// The monotonic clock, as a profiler recording with it sees the times (perf record -k mono).
inline qint64 nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// How long the calling thread has waited, runnable, for a processor
// (/proc/thread-self/schedstat); 0 where the kernel does not tell.
inline qint64 threadQueuedNs()
{
    static const int file = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    char text[96];
    const ssize_t size = file >= 0 ? ::pread(file, text, sizeof text - 1, 0) : -1;
    if (size <= 0)
        return 0;
    text[size] = 0;
    unsigned long long running = 0, queued = 0;
    return std::sscanf(text, "%llu %llu", &running, &queued) == 2 ? qint64(queued) : 0;
}

// Times every turn of the event loop: the outermost event handled, or an event
// handled by an event loop run inside one (a turn that runs a nested loop is
// not counted itself; its nested turns are).
class WatchingApplication : public QApplication
{
public:
    using QApplication::QApplication;

    struct Turn
    {
        qint64 startNs = 0;
        qint64 wallNs = 0;
        qint64 cpuNs = 0;
        qint64 queuedNs = 0; // waiting, runnable, for a processor
        QEvent::Type type = QEvent::None;
        QByteArray receiver;
        QStringList lines; // written by the main thread during the turn
        int loopLevel = 0;
        bool nested = false; // an event loop ran inside it
    };

    bool watching = false;
    qint64 longTurnNs = 16000000;
    std::function<void(const Turn &)> onLongTurn;
    QList<Turn> turnsOver2ms;
    QList<Turn> nestedLoops; // turns that ran an event loop inside them
    std::function<void()> afterTurn;
    qint64 turns = 0;

    static bool longerFirst(const Turn &a, const Turn &b) { return a.wallNs > b.wallNs; }

    QList<Turn> longest(qsizetype n) const
    {
        QList<Turn> sorted = turnsOver2ms;
        std::sort(sorted.begin(), sorted.end(), longerFirst);
        return sorted.mid(0, n);
    }

    void noteLine(const QString &line)
    {
        if (!m_open.empty() && m_open.back().lines.size() < 200)
            m_open.back().lines.append(line);
    }

    bool notify(QObject *receiver, QEvent *event) override
    {
        // The network threads and the store's workers deliver their events through here too.
        if (QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        const int level = QThread::currentThread()->loopLevel();
        const bool turn = watching && (m_depth == 0 || (!m_open.empty() && level > m_open.back().loopLevel));
        if (turn) {
            if (!m_open.empty())
                m_open.back().nested = true;
            ++turns;
            m_open.push_back(Turn{nowNs(),
                                  0,
                                  threadCpuNs(),
                                  threadQueuedNs(),
                                  event->type(),
                                  receiver->metaObject()->className(),
                                  {},
                                  level,
                                  false});
        }
        ++m_depth;
        const bool result = QApplication::notify(receiver, event);
        --m_depth;
        if (turn) {
            Turn done = std::move(m_open.back());
            m_open.pop_back();
            done.wallNs = nowNs() - done.startNs;
            done.cpuNs = threadCpuNs() - done.cpuNs;
            done.queuedNs = threadQueuedNs() - done.queuedNs;
            if (done.nested)
                nestedLoops.append(done);
            else if (done.wallNs > 2000000) {
                if (onLongTurn && (done.wallNs > longTurnNs || done.cpuNs > longTurnNs))
                    onLongTurn(done);
                turnsOver2ms.append(done);
            }
        }
        if (afterTurn && (m_depth == 0 || turn))
            afterTurn();
        return result;
    }

private:
    int m_depth = 0;
    std::vector<Turn> m_open;
};

} // namespace EventLoopTurns
