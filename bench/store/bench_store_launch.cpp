// Launch load of many year folders: how long the load takes, and the longest
// time the main thread is kept from its event loop meanwhile.
//
//   bench_store_launch [--years 500] [--repair] [--rounds 5]
//   bench_store_launch --listing [--years 2000] [--rounds 15]
//
// --listing times the listing alone (every year's metadata read and ordered)
// against a floor in the same run, alternating the two on one folder: one
// read of the storage folder and, on one thread, every metadata file opened
// and read into fresh memory. It reports the median of the paired ratios.
// --repair leaves every folder without metadata, so the load also writes 2
// metadata files per year (repair, then numbering).
//
// The goal: the launch load never keeps the main thread busy for more than
// 5 ms at a stretch (the exit status says whether it held). Besides the text,
// one line per measure for gathering:
//   RESULT<TAB>measure<TAB>figure<TAB>goal<TAB>what it compares

#include "FileSystemDataManager.h"
#include "Log.h"
#include "WeekCalendar.h"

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
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

qint64 monotonicNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The least a listing must do: read the folder, then every year's metadata.
qsizetype listingFloor(const QByteArray &root)
{
    qsizetype bytes = 0;
    DIR *dir = ::opendir(root.constData());
    if (!dir)
        return -1;
    QList<QByteArray> names;
    while (struct dirent *item = ::readdir(dir)) {
        if (item->d_name[0] != '.')
            names.append(QByteArray(item->d_name));
    }
    ::closedir(dir);
    for (const QByteArray &name : std::as_const(names)) {
        const int fd = ::open((root + '/' + name + "/.timeline_metadata.json").constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        QByteArray kept(4096, Qt::Uninitialized);
        for (ssize_t n; (n = ::read(fd, kept.data(), 4096)) > 0;)
            bytes += n;
        ::close(fd);
    }
    return bytes;
}

int runListing(int years, int rounds)
{
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/Plenwick");
    makeYears(root, years, false);
    const WeekCalendar calendar("en_US", QTimeZone("UTC"));
    // Once each first: the folder's entries are in the cache for both.
    (void)FileSystemDataManager::readTimelines(root, calendar);
    (void)listingFloor(QFile::encodeName(root));
    QList<double> ratios, listings, floors;
    for (int round = 0; round < rounds; ++round) {
        qint64 start = monotonicNs();
        const qsizetype listed = FileSystemDataManager::readTimelines(root, calendar).size();
        const double listing = (monotonicNs() - start) / 1e6;
        start = monotonicNs();
        const qsizetype read = listingFloor(QFile::encodeName(root));
        const double floor = (monotonicNs() - start) / 1e6;
        if (listed != years || read <= 0) {
            std::fprintf(stderr, "listing or floor failed\n");
            return 1;
        }
        listings.append(listing);
        floors.append(floor);
        ratios.append(listing / floor);
    }
    const auto median = [](QList<double> values) {
        std::sort(values.begin(), values.end());
        return values.at(values.size() / 2);
    };
    std::fprintf(stderr,
                 "listing of %d years, %d rounds: median listing %.2f ms, median floor %.2f ms, "
                 "median of paired ratios %.2f\n",
                 years, rounds, median(listings), median(floors), median(ratios));
    std::fprintf(stderr, "RESULT\tlisting of %d years\t%.2fx\tnone set\tlisting against reading every metadata file\n",
                 years, median(ratios));
    return 0;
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
    if (args.contains(QStringLiteral("--listing"))) {
        setPlenwickLogSink({});
        std::freopen("/dev/null", "w", stdout);
        return runListing(args.contains(QStringLiteral("--years")) ? years : 2000,
                          args.contains(QStringLiteral("--rounds")) ? rounds : 15);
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
    std::fprintf(stderr,
                 "RESULT\tlaunch load of %d years%s, longest main-thread busy stretch\t%.2f ms\t<=5 ms\tworst of %d "
                 "rounds\n",
                 years, repair ? " (repaired)" : "", worstBusy, rounds);
    return worstBusy <= 5.0 ? 0 : 1;
}
