// The longest stretch the main thread goes without running its event loop (a
// frame cannot be painted then) while
//   - Upload Week File reads and decodes a 64 MB week file and saves its card,
//   - Export Year builds and writes the archive of 52 cards with 3 MB pictures,
// against the same event loop left idle for as long, alternating the two. Prints
// the medians and the median of the paired ratios.
//
// The export is also paired with its floor: the same archive built and written
// on the work pool with no progress reported (YearArchive::exportYear through
// PoolTask::run), the picker's sheet shown for both, which of the two goes
// first alternating from run to run: the export's time and the longest stretch
// of the main thread, with its progress against without. --export-only leaves
// out the upload.

#include "FileSystemDataManager.h"
#include "Log.h"
#include "NewWeekPickerView.h"
#include "PoolTask.h"
#include "WeekCalendar.h"
#include "WeekFileExchange.h"
#include "YearArchive.h"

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
    const bool exportOnly = args.contains(QStringLiteral("--export-only"));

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
    QList<double> floorGaps, exportTimes, floorTimes, progressTimeRatios, progressGapRatios;
    WeekFileExchange exchange(&store, nullptr);
    for (int run = 0; run < runs; ++run) {
        Gap work, idle;
        qint64 took = 0;
        if (!exportOnly) {
            // Upload: the card goes into a year of its own each run, so its week is free.
            std::optional<FileTimeline> target;
            store.createTimeline(QStringLiteral("Import %1").arg(run),
                                 [&](std::optional<FileTimeline> made) { target = made; });
            if (!QTest::qWaitFor([&] { return target.has_value(); }, 10000))
                return 1;
            QSignalSpy saved(&exchange, &WeekFileExchange::importedCardSaved);
            work = longestGap([&] { exchange.importWeekFileFrom(weekPath, *target); },
                                        [&] { return !saved.isEmpty(); }, &took);
            store.waitForPendingWrites();
            idle = idleFor(took);
            importGaps << work.wallMs;
            importCpu << work.cpuMs;
            importIdle << idle.wallMs;
            importRatios << work.wallMs / std::max(idle.wallMs, 0.001);
        }

        // Export: the picker's archive of the year, with its sheet shown, and
        // the same export with no progress reported, alternating which goes first.
        const QString zipPath = dir.path() + QStringLiteral("/year.zip");
        NewWeekPickerView picker(year, &store);
        picker.show();
        if (!QTest::qWaitForWindowExposed(&picker))
            return 1;
        QSignalSpy finished(&picker, &NewWeekPickerView::exportFinished);
        Gap exportWork, floorWork;
        qint64 exportMs = 0;
        qint64 floorMs = 0;
        auto withProgress = [&] {
            exportWork =
                longestGap([&] { picker.exportYearAsZip(zipPath); }, [&] { return !finished.isEmpty(); }, &exportMs);
        };
        auto withoutProgress = [&] {
            std::optional<bool> written;
            floorWork = longestGap(
                [&] {
                    PoolTask::run(
                        &picker,
                        [year, cards = store.selectedTimelineCards(), calendar, zipPath] {
                            return YearArchive::exportYear(year, cards, *calendar, zipPath);
                        },
                        [&](bool exported) { written = exported; });
                },
                [&] { return written.has_value(); }, &floorMs);
        };
        if (run % 2 == 0) {
            withProgress();
            withoutProgress();
        } else {
            withoutProgress();
            withProgress();
        }
        const Gap exportIdleGap = idleFor(exportMs);
        exportGaps << exportWork.wallMs;
        exportCpu << exportWork.cpuMs;
        exportIdle << exportIdleGap.wallMs;
        exportRatios << exportWork.wallMs / std::max(exportIdleGap.wallMs, 0.001);
        floorGaps << floorWork.wallMs;
        exportTimes << double(exportMs);
        floorTimes << double(floorMs);
        progressTimeRatios << double(exportMs) / double(std::max<qint64>(floorMs, 1));
        progressGapRatios << exportWork.wallMs / std::max(floorWork.wallMs, 0.001);
        std::printf("run %d: upload gap %.1f ms (main thread busy %.1f ms; idle gap %.1f ms), export gap %.1f ms "
                    "(busy %.1f ms) over %lld ms (idle gap %.1f ms); without progress gap %.1f ms (busy %.1f ms) "
                    "over %lld ms\n",
                    run + 1, work.wallMs, work.cpuMs, idle.wallMs, exportWork.wallMs, exportWork.cpuMs, exportMs,
                    exportIdleGap.wallMs, floorWork.wallMs, floorWork.cpuMs, floorMs);
        std::fflush(stdout);
    }
    if (!exportOnly)
        std::printf("upload 64 MB week file: longest main-thread gap median %.1f ms (main thread busy in it %.1f "
                    "ms), idle %.1f ms, paired ratio %.2f\n",
                    median(importGaps), median(importCpu), median(importIdle), median(importRatios));
    std::printf("export 52 x 3 MB year: longest main-thread gap median %.1f ms (main thread busy in it %.1f ms), "
                "idle %.1f ms, paired ratio %.2f\n",
                median(exportGaps), median(exportCpu), median(exportIdle), median(exportRatios));
    std::printf("export 52 x 3 MB year with progress against without: %.0f ms against %.0f ms, paired ratio %.2f "
                "(%.2f-%.2f); longest main-thread gap %.1f ms against %.1f ms, paired ratio %.2f (%.2f-%.2f)\n",
                median(exportTimes), median(floorTimes), median(progressTimeRatios),
                *std::min_element(progressTimeRatios.cbegin(), progressTimeRatios.cend()),
                *std::max_element(progressTimeRatios.cbegin(), progressTimeRatios.cend()), median(exportGaps),
                median(floorGaps), median(progressGapRatios),
                *std::min_element(progressGapRatios.cbegin(), progressGapRatios.cend()),
                *std::max_element(progressGapRatios.cbegin(), progressGapRatios.cend()));
    std::printf("RESULT\tyear export: time with progress against without\t%.2fx\tnone set\tstart to done of "
                "the export of 52 x 3 MB pictures with the sheet shown, with its progress reports / the same "
                "export through PoolTask::run without them (%.0f ms against %.0f ms)\n",
                median(progressTimeRatios), median(exportTimes), median(floorTimes));
    std::printf("RESULT\tyear export: longest main-thread stretch with progress against without\t%.2fx\tnone "
                "set\tthe longest the main thread went without a turn of its event loop during the same two "
                "exports (%.1f ms against %.1f ms)\n",
                median(progressGapRatios), median(exportGaps), median(floorGaps));
    return 0;
}
