// Launch load of many year folders: how long the load takes, and the longest
// time the main thread is kept from its event loop meanwhile.
//
//   bench_store_launch [--years 500] [--repair] [--rounds 5]
//
// --repair leaves every folder without metadata, so the load also writes 2
// metadata files per year (repair, then numbering).

#include "FileSystemDataManager.h"
#include "Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

void makeYears(const QString &root, int count, bool repair)
{
    QDir().mkpath(root);
    for (int i = 0; i < count; ++i) {
        const QString folder = root + QStringLiteral("/Year %1").arg(i, 4, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        if (repair)
            continue;
        QFile file(folder + QStringLiteral("/.timeline_metadata.json"));
        file.open(QIODevice::WriteOnly);
        file.write(
            QStringLiteral(
                "{\n  \"id\" : \"%1\",\n  \"displayOrder\" : %2,\n  \"year\" : 2024,\n  \"language\" : \"en\"\n}")
                .arg(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())
                .arg(i)
                .toUtf8());
    }
}

struct Result
{
    double totalMs = 0;
    double constructorMs = 0;
    double maxStallMs = 0; // wall time between two event-loop turns
    double maxBusyMs = 0;  // of that, time the main thread spent running
};

qint64 threadCpuNs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Result measure(const QString &root)
{
    Result result;
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 maxGap = 0;
    qint64 lastCpu = 0;
    qint64 maxBusy = 0;
    // A zero-interval timer runs whenever the event loop is free: the longest
    // gap between two ticks is the longest time the main thread was busy.
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 cpu = threadCpuNs();
        maxGap = std::max(maxGap, now - lastTick);
        maxBusy = std::max(maxBusy, cpu - lastCpu);
        lastTick = now;
        lastCpu = cpu;
    });

    FileSystemDataManager::Options options;
    options.rootDirectory = root;
    options.calendar = std::make_shared<WeekCalendar>("en_US", QTimeZone("UTC"));
    clock.start();
    const qint64 cpuAtStart = threadCpuNs();
    auto store = std::make_unique<FileSystemDataManager>(options);
    result.constructorMs = clock.nsecsElapsed() / 1e6;
    maxGap = clock.nsecsElapsed();
    maxBusy = threadCpuNs() - cpuAtStart;
    lastTick = clock.nsecsElapsed();
    lastCpu = threadCpuNs();
    ticker.start();

    bool loaded = false;
    QObject::connect(store.get(), &FileSystemDataManager::timelinesChanged, [&] { loaded = true; });
    while (!loaded)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    result.totalMs = clock.nsecsElapsed() / 1e6;
    // One more turn, so the publication itself is inside a measured gap.
    QCoreApplication::processEvents();
    const qint64 now = clock.nsecsElapsed();
    maxGap = std::max(maxGap, now - lastTick);
    maxBusy = std::max(maxBusy, threadCpuNs() - lastCpu);
    ticker.stop();
    result.maxStallMs = maxGap / 1e6;
    result.maxBusyMs = maxBusy / 1e6;
    if (store->timelines().isEmpty())
        std::fprintf(stderr, "no years loaded\n");
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int years = 500;
    int rounds = 5;
    bool repair = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--years") && i + 1 < args.size())
            years = args[++i].toInt();
        else if (args[i] == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = args[++i].toInt();
        else if (args[i] == QLatin1String("--repair"))
            repair = true;
    }
    setPlenwickLogSink({});
    std::freopen("/dev/null", "w", stdout); // the store's log lines

    QList<Result> results;
    for (int round = 0; round < rounds; ++round) {
        QTemporaryDir dir;
        const QString root = dir.path() + QStringLiteral("/Plenwick");
        makeYears(root, years, repair);
        results.append(measure(root));
    }
    for (const Result &r : results)
        std::fprintf(stderr,
                     "  round: total %.1f ms, longest gap between event-loop turns %.2f ms (main thread running %.2f "
                     "ms of it)\n",
                     r.totalMs, r.maxStallMs, r.maxBusyMs);
    std::sort(results.begin(), results.end(), [](const Result &a, const Result &b) { return a.totalMs < b.totalMs; });
    const Result median = results[results.size() / 2];
    double worstStall = 0;
    double worstBusy = 0;
    for (const Result &r : results) {
        worstStall = std::max(worstStall, r.maxStallMs);
        worstBusy = std::max(worstBusy, r.maxBusyMs);
    }
    std::fprintf(stderr,
                 "launch load of %d years%s, %d rounds: median total %.1f ms (min %.1f, max %.1f); "
                 "constructor on main %.2f ms; longest main-thread busy stretch %.2f ms, longest gap between "
                 "event-loop turns %.2f ms (worst round; the gap includes time the OS ran other threads)\n",
                 years, repair ? " (all metadata repaired)" : "", rounds, median.totalMs, results.first().totalMs,
                 results.last().totalMs, median.constructorMs, worstBusy, worstStall);
    return worstBusy <= 5.0 ? 0 : 1;
}
