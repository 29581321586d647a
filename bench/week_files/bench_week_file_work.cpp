// The longest stretch the main thread goes without running its event loop (a
// frame cannot be painted then) while
//   - Upload Week File reads and decodes a 64 MB week file and saves its card,
//   - Export Year builds and writes the archive of 52 cards with 3 MB pictures,
// against the same event loop left idle for as long, alternating the two. Prints
// the medians and the median of the paired ratios.

#include "FileSystemDataManager.h"
#include "Log.h"
#include "NewWeekPickerView.h"
#include "WeekCalendar.h"
#include "WeekFileExchange.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

namespace {

qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Runs the event loop with a 1 ms ticker until done() holds; the longest gap
// between two ticks, in ms, and how much of it the main thread spent working
// (its CPU time): a gap with little CPU time is the machine's load, not our work.
struct Gap
{
    double wallMs = 0;
    double cpuMs = 0;
};

Gap longestGap(const std::function<void()> &start, const std::function<bool()> &done, qint64 *elapsedMs)
{
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 lastCpu = threadCpuNs();
    Gap longest;
    auto tick = [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 cpu = threadCpuNs();
        if (double(now - last) / 1e6 > longest.wallMs)
            longest = {double(now - last) / 1e6, double(cpu - lastCpu) / 1e6};
        last = now;
        lastCpu = cpu;
    };
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, tick);
    clock.start();
    ticker.start();
    start();
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    tick();
    if (elapsedMs)
        *elapsedMs = clock.elapsed();
    return longest;
}

Gap idleFor(qint64 ms)
{
    QElapsedTimer clock;
    clock.start();
    return longestGap([] {}, [&] { return clock.elapsed() >= ms; }, nullptr);
}

QByteArray noise(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    installPlenwickLogHandler(); // the program's log lines, as its launch installs the handler
    QApplication app(argc, argv);
    int runs = 5;
    const QStringList args = app.arguments();
    if (const qsizetype at = args.indexOf(QStringLiteral("--runs")); at >= 0 && at + 1 < args.size())
        runs = std::max(1, args.at(at + 1).toInt());

    QTemporaryDir dir;
    auto calendar = std::make_shared<WeekCalendar>(
        QByteArray("en_US"), QTimeZone::utc(),
        Clock([] { return QDateTime(QDate(2026, 6, 1), QTime(12, 0), QTimeZone::utc()); }));
    FileSystemDataManager::Options options;
    options.rootDirectory = dir.path() + QStringLiteral("/Plenwick");
    options.calendar = calendar;
    FileSystemDataManager store(options);
    if (!QTest::qWaitFor([&] { return !store.isLoadingTimelines() && !store.timelines().isEmpty(); }, 10000))
        return 1;
    FileTimeline year = store.timelines().constFirst();

    // A week file with 64 MB of picture text.
    const QString weekPath = dir.path() + QStringLiteral("/large.week");
    {
        QFile file(weekPath);
        file.open(QIODevice::WriteOnly);
        file.write("{\"timestamp\": \"2025-03-05T12:00:00Z\", \"notes\": \"large\", \"imageData\": \"");
        file.write(noise(48 * 1024 * 1024).toBase64());
        file.write("\"}");
    }
    // The year's 52 cards with 3 MB pictures, saved and shown as the picker sees them.
    const QByteArray picture = noise(9 * 256 * 1024); // 3 MB as picture text
    int savedCards = 0;
    for (int week = 1; week <= 52; ++week)
        store.saveCard(
            {QUuid::createUuid(), *calendar->date(2026, week, 2, 9), QStringLiteral("Week %1").arg(week), std::nullopt},
            picture, year, [&](std::optional<CardFileContent>) { ++savedCards; });
    if (!QTest::qWaitFor([&] { return savedCards == 52; }, 120000))
        return 1;
    store.loadCards(year);
    if (!QTest::qWaitFor([&] { return !store.isLoadingCards() && store.selectedTimelineCards().size() >= 50; }, 60000))
        return 1;

    QList<double> importGaps, importIdle, importRatios, importCpu, exportGaps, exportIdle, exportRatios, exportCpu;
    WeekFileExchange exchange(&store, nullptr);
    for (int run = 0; run < runs; ++run) {
        // Upload: the card goes into a year of its own each run, so its week is free.
        std::optional<FileTimeline> target;
        store.createTimeline(QStringLiteral("Import %1").arg(run),
                             [&](std::optional<FileTimeline> made) { target = made; });
        if (!QTest::qWaitFor([&] { return target.has_value(); }, 10000))
            return 1;
        QSignalSpy saved(&exchange, &WeekFileExchange::importedCardSaved);
        qint64 took = 0;
        const Gap work = longestGap([&] { exchange.importWeekFileFrom(weekPath, *target); },
                                    [&] { return !saved.isEmpty(); }, &took);
        store.waitForPendingWrites();
        const Gap idle = idleFor(took);
        importGaps << work.wallMs;
        importCpu << work.cpuMs;
        importIdle << idle.wallMs;
        importRatios << work.wallMs / std::max(idle.wallMs, 0.001);

        // Export: the picker's archive of the year.
        const QString zipPath = dir.path() + QStringLiteral("/year.zip");
        NewWeekPickerView picker(year, &store);
        QSignalSpy finished(&picker, &NewWeekPickerView::exportFinished);
        const Gap exportWork =
            longestGap([&] { picker.exportYearAsZip(zipPath); }, [&] { return !finished.isEmpty(); }, &took);
        const Gap exportIdleGap = idleFor(took);
        exportGaps << exportWork.wallMs;
        exportCpu << exportWork.cpuMs;
        exportIdle << exportIdleGap.wallMs;
        exportRatios << exportWork.wallMs / std::max(exportIdleGap.wallMs, 0.001);
        std::printf("run %d: upload gap %.1f ms (main thread busy %.1f ms; idle gap %.1f ms), export gap %.1f ms "
                    "(busy %.1f ms) over %lld ms (idle gap %.1f ms)\n",
                    run + 1, work.wallMs, work.cpuMs, idle.wallMs, exportWork.wallMs, exportWork.cpuMs, took,
                    exportIdleGap.wallMs);
    }
    std::printf("upload 64 MB week file: longest main-thread gap median %.1f ms (main thread busy in it %.1f ms), "
                "idle %.1f ms, paired ratio %.2f\n",
                median(importGaps), median(importCpu), median(importIdle), median(importRatios));
    std::printf("export 52 x 3 MB year: longest main-thread gap median %.1f ms (main thread busy in it %.1f ms), "
                "idle %.1f ms, paired ratio %.2f\n",
                median(exportGaps), median(exportCpu), median(exportIdle), median(exportRatios));
    return 0;
}
