// A pull of shared years while one of them is on screen, as in the window: the
// longest the main thread is kept from painting a frame meanwhile.
//
//   xvfb-run -a -s "-screen 0 2600x1000x24" scripts/with-local-backend \
//       build/bench/sync/bench_pull_shown_year [--rounds 2] [--cards 52] [--picture-mb 3] [--verbose]
//
// Alice shares three years of cards whose pictures are JPEGs of noise of about
// 3 MB (so that they neither compress nor decode in no time); Bob has joined
// them. Every round pulls the three years twice into a fresh store of Bob's
// that a content view (the window's card stack, its scene and its top bar, at
// 1280 x 900) shows:
//   - "new": Bob has none of the years yet; the view shows the first year the
//     pull makes (as on a member's first launch) while its cards come in;
//   - "existing": Bob has the three years, still without cards, the first of
//     them on screen; its cards come in and the year is read again at the end.
// From the start of the pull until the shown year's cards are all in the stack
// at rest (no card held back, its visible pictures decoded), it measures:
//   - every turn of the event loop (one event handled, with all it set off):
//     its length and the main thread's processor time in it;
//   - the gaps between the ticks of a 1 ms timer (what a frame would wait for,
//     scheduling included).
// The figure is the longest turn of all rounds (the goal: under one frame,
// 16 ms), and beside it the longest turn less the time the main thread waited,
// runnable, for a processor in it (the pull's other threads, the backend and
// the X server share the machine). The five longest turns are printed with the event, its receiver, the
// main thread's processor time in them and the log lines it wrote meanwhile;
// on a busy machine a turn's length is mostly the wait for a processor, and its
// processor time tells the program's own work. With --verbose every turn longer
// than --long-turn ms (or using that much processor time) is printed as it
// happens, with its time on the monotonic clock, so that a profile recorded with
// `perf record -k mono` can be cut to it (`perf script --time`).
//
// The floor runs beside it all along: bench_frame_floor, a bare window of the
// view's size on the same X server (hence the wide screen) that paints a whole
// frame every 16 ms and does nothing else. Its longest turn during each pull is
// what the machine alone keeps a frame waiting meanwhile (X round trips, waits
// for a processor); the bench prints the program's longest turn in each pull
// against it, and the median of the ratios.
#include "CardPictureCache.h"
#include "ContentView.h"
#include "EventLoopTurns.h"
#include "FileSystemDataManager.h"
#include "GatewayBench.h"
#include "Log.h"
#include "PostcardFileView.h"
#include "SpringAnimator.h"
#include "SyncTestPeer.h"
#include "VerticalCardStack.h"

#include <QApplication>
#include <QBuffer>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <malloc.h>

using namespace SyncTest;
using namespace EventLoopTurns;

namespace {

QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// A JPEG of noise of at least `bytes` bytes.
QByteArray noisePicture(quint32 seed, qint64 bytes)
{
    // About 2.8 bytes a pixel at the qualities tried.
    const int pixels = int(bytes / 2.4);
    const int width = int(std::sqrt(pixels * 1.25));
    QImage image(width, pixels / width, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = 0xFF000000u | (random.generate() & 0x00FFFFFFu);
    }
    QByteArray jpeg;
    for (int quality = 80; quality <= 100; quality += 2) {
        jpeg.clear();
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(quality);
        writer.write(image);
        if (jpeg.size() >= bytes)
            break;
    }
    return jpeg;
}

// Runs the event loop as the program does (asleep until an event comes) until
// `done` holds after a turn, or `timeoutMs` has passed.
bool waitUntil(WatchingApplication &app, const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(timeoutMs);
    app.afterTurn = [&] {
        if (done())
            loop.quit();
    };
    loop.exec();
    app.afterTurn = nullptr;
    return done();
}

QString describe(const WatchingApplication::Turn &turn)
{
    QString text = QStringLiteral("%1 ms (cpu %2 ms, waiting for a processor %3 ms): event %4 to a %5")
                       .arg(turn.wallNs / 1e6, 0, 'f', 1)
                       .arg(turn.cpuNs / 1e6, 0, 'f', 1)
                       .arg(turn.queuedNs / 1e6, 0, 'f', 1)
                       .arg(int(turn.type))
                       .arg(QString::fromLatin1(turn.receiver));
    if (!turn.lines.isEmpty()) {
        text += QStringLiteral("; %1 log lines, first: \"%2\"").arg(turn.lines.size()).arg(turn.lines.first());
        if (turn.lines.size() > 1)
            text += QStringLiteral(", last: \"%1\"").arg(turn.lines.last());
    }
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    // As the program's main() does, first thing.
    CardPictureCache::keepLargeBuffersMapped();
    WatchingApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("PlenwickBench"));
    QStandardPaths::setTestModeEnabled(true);
    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption roundsOption("rounds", "Rounds (each pulls into a new and an existing year).", "n", "2");
    QCommandLineOption cardsOption("cards", "Cards in every year.", "n", "52");
    QCommandLineOption pictureOption("picture-mb", "Picture size in MB.", "mb", "3");
    QCommandLineOption verboseOption("verbose", "Print every long turn as it happens.");
    QCommandLineOption limitOption("limit", "Give up on a pull after this many seconds.", "s", "600");
    QCommandLineOption longTurnOption("long-turn",
                                      "With --verbose: print every turn longer than this, or using more processor "
                                      "time.",
                                      "ms", "16");
    parser.addOptions({roundsOption, cardsOption, pictureOption, verboseOption, longTurnOption, limitOption});
    parser.process(app);
    const int rounds = std::max(1, parser.value(roundsOption).toInt());
    const int cardsPerYear = std::clamp(parser.value(cardsOption).toInt(), 1, 52);
    const qint64 pictureBytes = qint64(parser.value(pictureOption).toDouble() * 1024 * 1024);
    const bool verbose = parser.isSet(verboseOption);
    app.longTurnNs = qint64(parser.value(longTurnOption).toDouble() * 1e6);
    if (!backend().available()) {
        fprintf(stderr, "run through scripts/with-local-backend\n");
        return 2;
    }
    QThread *mainThread = QThread::currentThread();
    setPlenwickLogSink([&app, mainThread](const PlenwickLogLine &line) {
        if (QThread::currentThread() == mainThread)
            app.noteLine(line.text);
    });

    // Alice shares three years of cards with pictures; Bob has joined them.
    printf("Making %d pictures of %.1f MB...\n", cardsPerYear, pictureBytes / 1048576.0);
    fflush(stdout);
    QList<QByteArray> pictures;
    for (int i = 0; i < cardsPerYear; ++i)
        pictures.append(noisePicture(quint32(i + 1), pictureBytes).toBase64());
    auto alice = makePeer({.debounce = std::chrono::hours(1)});
    auto bob = makePeer();
    if (!alice || !bob)
        return 1;
    const QUuid aliceId = alice->gateway->currentUser().id;
    const QDateTime start(QDate(2024, 1, 3), QTime(12, 0), Qt::UTC);
    QList<SharedTimeline> shared;
    for (int y = 0; y < 3; ++y) {
        std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Shown %1").arg(y));
        std::optional<SharedTimeline> row = year ? shareAndJoin(*alice, *year, *bob) : std::nullopt;
        if (!row)
            return 1;
        shared.append(*row);
        for (int i = 0; i < cardsPerYear; ++i) {
            QJsonObject card{{QStringLiteral("id"), idText(QUuid::createUuid())},
                             {QStringLiteral("timeline_id"), idText(year->id)},
                             {QStringLiteral("week"), i + 1},
                             {QStringLiteral("year"), 2024},
                             {QStringLiteral("timestamp"), start.addDays(7 * i).toString(Qt::ISODateWithMs)},
                             {QStringLiteral("notes"), QStringLiteral("Week %1, a few words.").arg(i + 1)},
                             {QStringLiteral("image_data"), QString::fromLatin1(pictures[i])},
                             {QStringLiteral("last_modified_by"), idText(aliceId)},
                             {QStringLiteral("last_modified"), start.toString(Qt::ISODateWithMs)}};
            if (!insertRawCards(aliceId, QJsonArray{card}))
                return 1;
        }
    }
    pictures.clear();
    malloc_trim(0);

    // The floor, beside the view: a bare window painting a frame every 16 ms.
    QProcess floor;
    floor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    floor.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_frame_floor"), {});
    if (!floor.waitForStarted(10000) || !QTest::qWaitFor([&] { return floor.canReadLine(); }, 10000)
        || floor.readLine().trimmed() != "ready") {
        fprintf(stderr, "the floor (bench_frame_floor) did not start: %s\n", qPrintable(floor.errorString()));
        return 1;
    }
    struct Pull
    {
        qint64 startNs = 0, endNs = 0, longestTurnNs = 0;
    };
    QList<Pull> pulls;

    qint64 worstTurn = 0, worstGap = 0;
    // A turn less the time it waited, runnable, for a processor (the other
    // threads of the pull and the backend share the machine); its processor time.
    qint64 worstOwnTurn = 0, worstCpuTurn = 0;
    QList<WatchingApplication::Turn> worstTurns;
    for (int round = 0; round < rounds; ++round) {
        for (const bool existing : {false, true}) {
            const char *kind = existing ? "existing" : "new";
            // A fresh store of Bob's, shown by a content view.
            PeerOptions options;
            options.signUp = false;
            auto fresh = makePeer(options);
            if (!fresh)
                return 1;
            SharedYearSync::Options syncOptions;
            syncOptions.outboxPath = fresh->outboxPath();
            syncOptions.debounce = std::chrono::hours(1);
            fresh->sync = std::make_unique<SharedYearSync>(fresh->store.get(), bob->gateway.get(), syncOptions);
            FileSystemDataManager *store = fresh->store.get();
            if (existing) {
                for (const SharedTimeline &row : shared) {
                    bool made = false;
                    store->createTimelineFromShared(row.name, row.timelineId, int(row.year),
                                                    [&](std::optional<FileTimeline> year, const QString &) {
                                                        made = year.has_value();
                                                    });
                    if (!QTest::qWaitFor([&] { return made; }, 10000))
                        return 1;
                }
            }
            QWidget window;
            auto *content = new ContentView(store, &window);
            window.resize(1280, 900);
            window.show();
            if (!QTest::qWaitForWindowExposed(&window))
                return 1;
            if (existing) {
                if (!content->selectedYear())
                    content->selectYear(store->timelines().constFirst());
                if (!QTest::qWaitFor([&] { return !store->isLoadingCards(); }, 10000))
                    return 1;
            }
            QTest::qWait(200);
            VerticalCardStack *stack = content->cardStack();

            // The heartbeat: the longest gap between two ticks of a 1 ms timer.
            qint64 lastTick = nowNs(), longestGap = 0, gapStart = 0, gapCpu = 0, lastCpu = threadCpuNs();
            QTimer heartbeat;
            heartbeat.setInterval(1);
            heartbeat.setTimerType(Qt::PreciseTimer);
            QObject::connect(&heartbeat, &QTimer::timeout, [&] {
                const qint64 now = nowNs(), cpu = threadCpuNs();
                if (now - lastTick > longestGap) {
                    longestGap = now - lastTick;
                    gapStart = lastTick;
                    gapCpu = cpu - lastCpu;
                }
                lastTick = now;
                lastCpu = cpu;
            });
            int finished = 0;
            std::optional<bool> ok;
            QObject::connect(fresh->sync.get(), &SharedYearSync::timelinePullFinished, [&] { ++finished; });
            const qint64 pullStart = nowNs();
            if (verbose) {
                app.onLongTurn = [&](const WatchingApplication::Turn &turn) {
                    printf("    %8.1f ms (%.6f s)  a turn of %s\n", (turn.startNs - pullStart) / 1e6, turn.startNs / 1e9,
                           qPrintable(describe(turn)));
                    fflush(stdout);
                };
            }
            app.turnsOver2ms.clear();
            app.nestedLoops.clear();
            app.watching = true;
            heartbeat.start();
            fresh->sync->manualSync([&](bool result) { ok = result; });
            const auto settled = [&] {
                const std::optional<FileTimeline> shown = content->selectedYear();
                return ok.has_value() && finished >= 3 && shown && !store->isLoadingCards()
                    && store->selectedTimelineCards().size() == cardsPerYear && stack->count() == cardsPerYear
                    && stack->isVisible() && !stack->hasCardsHeldBack() && !stack->animator()->isRunning()
                    && stack->pictureCache()->pendingCount() == 0;
            };
            const bool done = waitUntil(app, settled, parser.value(limitOption).toInt() * 1000);
            heartbeat.stop();
            app.watching = false;
            app.onLongTurn = nullptr;
            const qint64 pullEnd = nowNs();
            const double pullMs = (pullEnd - pullStart) / 1e6;
            if (verbose)
                printf("    the pull ran from %.6f to %.6f s on the monotonic clock\n", pullStart / 1e9,
                       pullStart / 1e9 + pullMs / 1e3);
            fresh->store->waitForPendingWrites();
            if (!done || !ok.value_or(false)) {
                fprintf(stderr,
                        "round %d (%s): the pull did not end with the shown year's cards in the stack at rest "
                        "(pull %s, %d years done, %lld of %d cards listed, %d in the stack, stack %s, %s, %s, "
                        "%d pictures pending, turns seen %lld)\n",
                        round + 1, kind, ok ? (*ok ? "ok" : "failed") : "running", finished,
                        qlonglong(store->selectedTimelineCards().size()), cardsPerYear, stack->count(),
                        stack->isVisible() ? "shown" : "hidden", stack->hasCardsHeldBack() ? "cards held back" : "none held",
                        stack->animator()->isRunning() ? "moving" : "at rest", stack->pictureCache()->pendingCount(),
                        app.turns);
                return 1;
            }
            // Every card of every year is on disk, and each shown once.
            qsizetype saved = 0;
            for (const FileTimeline &year : store->timelines())
                saved += QDir(year.path).entryList({QStringLiteral("*.week")}, QDir::Files).size();
            QSet<QUuid> shownIds;
            for (int i = 0; i < stack->count(); ++i)
                shownIds.insert(stack->cardView(i)->cardContent().id);
            if (saved != 3 * cardsPerYear || shownIds.size() != cardsPerYear) {
                fprintf(stderr, "round %d (%s): %lld of %d cards saved, %lld shown\n", round + 1, kind,
                        qlonglong(saved), 3 * cardsPerYear, qlonglong(shownIds.size()));
                return 1;
            }
            const QList<WatchingApplication::Turn> longest = app.longest(5);
            const qint64 longestTurn = longest.isEmpty() ? 0 : longest.first().wallNs;
            printf("round %d (%s years): pull with the year shown %.0f ms; longest turn %.1f ms (cpu %.1f ms); "
                   "longest heartbeat gap %.1f ms (cpu %.1f ms)\n",
                   round + 1, kind, pullMs, longestTurn / 1e6,
                   longest.isEmpty() ? 0.0 : longest.first().cpuNs / 1e6, longestGap / 1e6, gapCpu / 1e6);
            if (verbose)
                printf("    the longest heartbeat gap began at %.1f ms (%.6f s)\n", (gapStart - pullStart) / 1e6,
                       gapStart / 1e9);
            for (const WatchingApplication::Turn &turn : longest)
                printf("    at %8.1f ms: %s\n", (turn.startNs - pullStart) / 1e6, qPrintable(describe(turn)));
            for (const WatchingApplication::Turn &turn : std::as_const(app.nestedLoops))
                printf("    at %8.1f ms, an event loop inside: %s\n", (turn.startNs - pullStart) / 1e6,
                       qPrintable(describe(turn)));
            fflush(stdout);
            worstTurn = std::max(worstTurn, longestTurn);
            pulls.append({pullStart, pullEnd, longestTurn});
            for (const WatchingApplication::Turn &turn : std::as_const(app.turnsOver2ms)) {
                worstOwnTurn = std::max(worstOwnTurn, turn.wallNs - turn.queuedNs);
                worstCpuTurn = std::max(worstCpuTurn, turn.cpuNs);
            }
            worstGap = std::max(worstGap, longestGap);
            worstTurns.append(longest);
            delete content;
            QTest::qWait(100);
        }
    }

    // The floor's longest turn during each pull, and the program's against it.
    floor.closeWriteChannel();
    if (!floor.waitForFinished(30000) || floor.exitCode() != 0) {
        fprintf(stderr, "the floor (bench_frame_floor) did not end well\n");
        return 1;
    }
    QList<QPair<qint64, qint64>> floorTurns; // start, length
    for (const QByteArray &line : floor.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 5 && fields[0] == "turn")
            floorTurns.append({fields[1].toLongLong(), fields[2].toLongLong()});
    }
    qint64 worstFloorTurn = 0;
    QList<double> ratios;
    printf("\nThe program's longest turn in each pull, against the floor's in the same time:\n");
    for (const Pull &pull : std::as_const(pulls)) {
        qint64 floorLongest = 0;
        for (const auto &[startNs, lengthNs] : std::as_const(floorTurns)) {
            if (startNs >= pull.startNs && startNs < pull.endNs)
                floorLongest = std::max(floorLongest, lengthNs);
        }
        // A floor with no turn over 2 ms counts as 2 ms.
        floorLongest = std::max<qint64>(floorLongest, 2000000);
        worstFloorTurn = std::max(worstFloorTurn, floorLongest);
        ratios.append(double(pull.longestTurnNs) / double(floorLongest));
        printf("    %.1f ms against %.1f ms: %.2fx\n", pull.longestTurnNs / 1e6, floorLongest / 1e6, ratios.last());
    }

    std::sort(worstTurns.begin(), worstTurns.end(), WatchingApplication::longerFirst);
    printf("\nThe longest turns of all rounds:\n");
    for (qsizetype i = 0; i < std::min<qsizetype>(5, worstTurns.size()); ++i)
        printf("    %s\n", qPrintable(describe(worstTurns[i])));
    printf("pull of 3 years x %d cards with %.1f MB pictures, one of them shown: longest main-thread turn %.1f ms, "
           "longest heartbeat gap %.1f ms (goal: under 16 ms)\n",
           cardsPerYear, pictureBytes / 1048576.0, worstTurn / 1e6, worstGap / 1e6);
    printf("the longest turn less its wait for a processor %.1f ms; the most processor time in one turn %.1f ms\n",
           worstOwnTurn / 1e6, worstCpuTurn / 1e6);
    printf("RESULT\tpull: longest main-thread block, year shown\t%.1f ms\t<16 ms\tlongest event-loop turn during "
           "a pull of 3 years x %d cards, %.0f MB pictures, into the shown year\n",
           worstTurn / 1e6, cardsPerYear, pictureBytes / 1048576.0);
    printf("RESULT\tpull: longest block less waits for a processor\t%.1f ms\t<16 ms\tthe same turns, less the time "
           "the main thread waited, runnable, for a processor\n",
           worstOwnTurn / 1e6);
    printf("RESULT\tpull: the floor's longest turn meanwhile\t%.1f ms\t-\ta bare window painting a frame every 16 ms "
           "beside the view, during the same pulls\n",
           worstFloorTurn / 1e6);
    printf("RESULT\tpull: longest block against the floor's\t%.2fx\t-\tmedian over the pulls of the program's "
           "longest turn over the floor's in the same pull\n",
           GatewayBench::median(ratios));
    return 0;
}
