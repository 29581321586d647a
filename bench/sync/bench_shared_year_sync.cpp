// Pull and upload of shared years against the local backend, each paired with
// a floor that does the same transfer with curl (and cp for the file writes),
// alternating program and floor; prints the median of the paired ratios. The
// pull is also set against a floor that syncs the files it copies, as the
// program syncs every card file it writes.
//
//   scripts/with-local-backend build/bench/sync/bench_shared_year_sync [rounds] [cards] [picture MB] [large MB]
//
// Defaults: 3 rounds, 52 cards a year (3 years pulled), 3 MB pictures (0 rounds:
// the three years are not seeded and only the memory is measured). Then one
// year of as many cards with large pictures (12 MB; 0 leaves it out) is pulled
// once into an empty store, and the peak resident size above the size just
// before it (the peak counter reset through /proc/self/clear_refs) is set
// against the total size of the year's rows: the rows come in pages, each saved
// before the next (the next one arriving meanwhile), so the pull holds two of them at a time. During
// each pull, the longest gap between two ticks of a 1 ms main-thread timer is
// reported (the main thread's longest block). With PLENWICK_BENCH_TRACE set, the
// log lines and every main-thread block over 16 ms go to standard error with
// their times; a block also shows the CPU time the main thread used in it, so a
// block of the program's work (CPU time near its length) can be told from one
// where the main thread was idle but not woken in time (CPU time near 0).
#include "Log.h"
#include "ProcessMemory.h"
#include "SyncTestPeer.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <malloc.h>

using namespace SyncTest;

namespace {

QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QByteArray picture(int megabytes)
{
    QByteArray bytes(megabytes * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    bytes[0] = char(0xFF);
    bytes[1] = char(0xD8);
    bytes[2] = char(0xFF);
    return bytes;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

bool run(const QString &script)
{
    QProcess shell;
    shell.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), script});
    shell.waitForFinished(-1);
    if (shell.exitCode() != 0)
        fprintf(stderr, "floor failed: %s\n", shell.readAllStandardError().constData());
    return shell.exitCode() == 0;
}

QString curlHeaders(const QByteArray &token)
{
    return QStringLiteral("-H 'apikey: %1' -H 'Authorization: Bearer %2'")
        .arg(backend().anonKey, QString::fromLatin1(token));
}

} // namespace

int main(int argc, char **argv)
{
    // The program's allocator threshold for large buffers (set first thing in its main()).
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    QCoreApplication app(argc, argv);
    if (!backend().available()) {
        fprintf(stderr, "run through scripts/with-local-backend\n");
        return 2;
    }
    const int rounds = argc > 1 ? atoi(argv[1]) : 3;
    const int cardsPerYear = argc > 2 ? atoi(argv[2]) : 52;
    const int megabytes = argc > 3 ? atoi(argv[3]) : 3;
    const int largeMegabytes = argc > 4 ? atoi(argv[4]) : 12;
    // With PLENWICK_BENCH_TRACE set, every log line also goes to standard error with
    // the milliseconds since start and whether it came from the main thread.
    static QElapsedTimer since;
    since.start();
    const bool trace = qEnvironmentVariableIsSet("PLENWICK_BENCH_TRACE");
    if (trace)
        fprintf(stderr, "trace: 0 is %lld ms on the monotonic clock\n", since.msecsSinceReference());
    setPlenwickLogSink([trace, main = QThread::currentThread()](const PlenwickLogLine &line) {
        if (trace)
            fprintf(stderr, "%8lld %s %s\n", since.elapsed(), QThread::currentThread() == main ? "main" : "work",
                    qPrintable(line.text));
    });

    // Alice shares three years of cards with pictures; Bob has joined them.
    auto alice = makePeer({.debounce = std::chrono::hours(1)});
    auto bob = makePeer();
    if (!alice || !bob)
        return 1;
    const QUuid aliceId = alice->gateway->currentUser().id;
    QList<FileTimeline> years;
    const QDateTime start(QDate(2024, 1, 3), QTime(12, 0), Qt::UTC);
    for (int y = 0; y < (rounds > 0 ? 3 : 0); ++y) {
        std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Bench %1").arg(y));
        if (!year || !shareAndJoin(*alice, *year, *bob))
            return 1;
        for (int i = 0; i < cardsPerYear; ++i) {
            QJsonObject row{{QStringLiteral("id"), idText(QUuid::createUuid())},
                            {QStringLiteral("timeline_id"), idText(year->id)},
                            {QStringLiteral("week"), i + 1},
                            {QStringLiteral("year"), 2024},
                            {QStringLiteral("timestamp"), start.addDays(7 * i).toString(Qt::ISODateWithMs)},
                            {QStringLiteral("notes"), QStringLiteral("week %1").arg(i + 1)},
                            {QStringLiteral("image_data"), QString::fromLatin1(picture(megabytes).toBase64())},
                            {QStringLiteral("last_modified_by"), idText(aliceId)},
                            {QStringLiteral("last_modified"), start.toString(Qt::ISODateWithMs)}};
            if (!insertRawCards(aliceId, QJsonArray{row}))
                return 1;
        }
        years.append(*year);
    }
    const QUuid bobId = bob->gateway->currentUser().id;
    const QByteArray bobToken = mintToken(bobId);

    QList<double> pullRatios, syncedPullRatios, uploadRatios;
    qint64 worstBlock = 0;
    // The floor: the same rows with curl, concurrently per year, then their bytes written with cp;
    // the program also syncs every file it writes, so a second floor syncs the copies too.
    const auto floorRun = [&](bool synced) -> double {
        QTemporaryDir floorDir;
        QString script = QStringLiteral("set -e; cd '%1'; ").arg(floorDir.path());
        for (const FileTimeline &year : years) {
            script += QStringLiteral("curl -sf %1 -o '%2.json' '%3/rest/v1/sync_cards?select=*&timeline_id=eq.%2' & ")
                          .arg(curlHeaders(bobToken), idText(year.id), backend().url);
        }
        script += QStringLiteral("wait; mkdir out; for f in *.json; do cp \"$f\" out/; done");
        if (synced)
            script += QStringLiteral("; sync out/*.json out");
        QElapsedTimer floorClock;
        floorClock.start();
        if (!run(script))
            return -1;
        return floorClock.nsecsElapsed() / 1e6;
    };
    // One floor, not counted, so that the backend has read the rows once before
    // either side is measured; then program and floors alternate which goes first.
    if (rounds > 0 && floorRun(false) <= 0)
        return 1;
    for (int round = 0; round < rounds; ++round) {
        double floor = 0;
        double syncedFloor = 0;
        if (round % 2 == 1) {
            floor = floorRun(false);
            syncedFloor = floorRun(true);
        }
        // The program's pull into an empty store (a new store of Bob's).
        PeerOptions options;
        options.signUp = false;
        auto fresh = makePeer(options);
        SharedYearSync::Options syncOptions;
        syncOptions.outboxPath = fresh->outboxPath();
        fresh->sync = std::make_unique<SharedYearSync>(fresh->store.get(), bob->gateway.get(), syncOptions);
        QElapsedTimer tick;
        timespec cpuLast{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuLast);
        qint64 longest = 0;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 gap = tick.restart();
            timespec cpuNow;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuNow);
            const double cpuMs = (cpuNow.tv_sec - cpuLast.tv_sec) * 1e3 + (cpuNow.tv_nsec - cpuLast.tv_nsec) / 1e6;
            cpuLast = cpuNow;
            if (trace && gap > 16)
                fprintf(stderr, "%8lld main-thread block of %lld ms ends (cpu %.1f ms)\n", since.elapsed(), gap, cpuMs);
            longest = std::max(longest, gap);
        });
        QSignalSpy finished(fresh->sync.get(), &SharedYearSync::timelinePullFinished);
        QElapsedTimer clock;
        clock.start();
        tick.start();
        ticker.start();
        bool ok = false;
        fresh->sync->manualSync([&](bool result) { ok = result; });
        // Waited for in an event loop that sleeps only until the next event (QTest::qWaitFor
        // sleeps 10 ms at a time, which the ticker would count as blocks of the program's).
        QEventLoop waiting;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &waiting, &QEventLoop::quit);
        QObject::connect(fresh->sync.get(), &SharedYearSync::timelinePullFinished, &waiting, [&] {
            if (finished.size() >= 3)
                waiting.quit();
        });
        limit.start(600000);
        waiting.exec();
        if (finished.size() < 3 || !ok)
            return 1;
        fresh->store->waitForPendingWrites();
        const double program = clock.nsecsElapsed() / 1e6;
        ticker.stop();
        // A pull that lost years (a failed download) is no measurement.
        qsizetype saved = 0;
        for (const FileTimeline &year : fresh->store->timelines())
            saved += QDir(year.path).entryList({QStringLiteral("*.week")}, QDir::Files).size();
        if (saved < 3 * cardsPerYear) {
            fprintf(stderr, "pull round %d: only %lld of %d cards arrived\n", round + 1, qlonglong(saved),
                    3 * cardsPerYear);
            return 1;
        }
        worstBlock = std::max(worstBlock, longest);
        fresh.reset();

        if (round % 2 == 0) {
            floor = floorRun(false);
            syncedFloor = floorRun(true);
        }
        if (floor <= 0 || syncedFloor <= 0)
            return 1;
        pullRatios.append(program / floor);
        syncedPullRatios.append(program / syncedFloor);
        printf("pull round %d: program %.0f ms, floor %.0f ms, ratio %.2f, floor with sync %.0f ms, ratio %.2f, "
               "longest main-thread block %lld ms\n",
               round + 1, program, floor, program / floor, syncedFloor, program / syncedFloor, longest);
        fflush(stdout);
    }

    // Upload: Alice saves 52 cards with pictures into a shared year; the batch is timed.
    std::optional<FileTimeline> uploadYear = newYear(*alice, QStringLiteral("Upload"));
    GatewayTest::run(alice->gateway->createSharedTimeline(*uploadYear));
    const QByteArray aliceToken = mintToken(aliceId);
    for (int round = 0; round < rounds; ++round) {
        QList<CardFileContent> cards;
        for (int i = 0; i < cardsPerYear; ++i) {
            CardFileContent card{QUuid::createUuid(), start.addDays(7 * i), QStringLiteral("week %1").arg(i + 1),
                                 picture(megabytes).toBase64()};
            bool done = false;
            // Cards of earlier rounds are replaced: the week's file holds this round's card.
            QFile::remove(uploadYear->path + QStringLiteral("/2024_%1.week").arg(i + 1));
            alice->store->saveCard(card, std::nullopt, *uploadYear,
                                   [&](std::optional<CardFileContent>) { done = true; });
            (void)QTest::qWaitFor([&] { return done; }, 60000);
            cards.append(card);
        }
        QElapsedTimer clock;
        clock.start();
        GatewayTest::run(alice->sync->flushPendingUploads(std::chrono::minutes(10)));
        const double program = clock.nsecsElapsed() / 1e6;

        // The floor posts the same bodies with curl, one after another on one connection, as
        // the program does; the program also looks up the year's shared row once and reads
        // each card's file before it goes up.
        QTemporaryDir floorDir;
        QString args;
        for (const CardFileContent &card : cards) {
            const QJsonObject body{{QStringLiteral("id"), idText(card.id)},
                                   {QStringLiteral("timeline_id"), idText(uploadYear->id)},
                                   {QStringLiteral("week"), 1},
                                   {QStringLiteral("year"), 2024},
                                   {QStringLiteral("timestamp"), card.timestamp.toString(Qt::ISODateWithMs)},
                                   {QStringLiteral("notes"), *card.notes},
                                   {QStringLiteral("image_data"), QString::fromLatin1(*card.imageData)},
                                   {QStringLiteral("last_modified_by"), idText(aliceId)},
                                   {QStringLiteral("last_modified"), start.toString(Qt::ISODateWithMs)}};
            QFile file(floorDir.filePath(idText(card.id) + QStringLiteral(".json")));
            file.open(QIODevice::WriteOnly);
            file.write(QJsonDocument(body).toJson(QJsonDocument::Compact));
            file.close();
            if (!args.isEmpty())
                args += QStringLiteral(" --next");
            args += QStringLiteral(" -sf -o /dev/null %1 -H 'Content-Type: application/json' "
                                   "-H 'Expect:' -H 'Prefer: resolution=merge-duplicates,return=minimal' --data-binary "
                                   "@'%2' '%3/rest/v1/sync_cards'")
                        .arg(curlHeaders(aliceToken), file.fileName(), backend().url);
        }
        clock.restart();
        if (!run(QStringLiteral("curl") + args))
            return 1;
        const double floor = clock.nsecsElapsed() / 1e6;
        uploadRatios.append(program / floor);
        printf("upload round %d: program %.0f ms, floor %.0f ms, ratio %.2f\n", round + 1, program, floor,
               program / floor);
        fflush(stdout);
    }
    // Memory: one year of large pictures pulled into an empty store.
    double memoryShare = -1;
    if (largeMegabytes > 0) {
        // Carol has joined only this year, and has nothing of it yet.
        auto carol = makePeer();
        std::optional<FileTimeline> large = newYear(*alice, QStringLiteral("Large"));
        if (!carol || !large || !shareAndJoin(*alice, *large, *carol))
            return 1;
        qint64 rowBytes = 0;
        for (int i = 0; i < cardsPerYear; ++i) {
            const QString text = QString::fromLatin1(picture(largeMegabytes).toBase64());
            rowBytes += text.size();
            QJsonObject row{{QStringLiteral("id"), idText(QUuid::createUuid())},
                            {QStringLiteral("timeline_id"), idText(large->id)},
                            {QStringLiteral("week"), i + 1},
                            {QStringLiteral("year"), 2024},
                            {QStringLiteral("timestamp"), start.addDays(7 * i).toString(Qt::ISODateWithMs)},
                            {QStringLiteral("notes"), QStringLiteral("week %1").arg(i + 1)},
                            {QStringLiteral("image_data"), text},
                            {QStringLiteral("last_modified_by"), idText(aliceId)},
                            {QStringLiteral("last_modified"), start.toString(Qt::ISODateWithMs)}};
            if (!insertRawCards(aliceId, QJsonArray{row}))
                return 1;
        }
        malloc_trim(0);
        const qint64 idleKb = ProcessMemory::statusKb("VmRSS:");
        ProcessMemory::resetPeak();
        std::optional<bool> ok;
        carol->sync->manualSync([&](bool result) { ok = result; });
        (void)QTest::qWaitFor([&] { return ok.has_value(); }, 600000);
        carol->store->waitForPendingWrites();
        const qint64 peakKb = ProcessMemory::statusKb("VmHWM:");
        const qsizetype saved = QDir(carol->root() + QStringLiteral("/Large")).entryList({QStringLiteral("*.week")},
                                                                                         QDir::Files).size();
        if (!ok.value_or(false) || saved < cardsPerYear) {
            fprintf(stderr, "large pull failed: %lld of %d cards\n", qlonglong(saved), cardsPerYear);
            return 1;
        }
        memoryShare = double(peakKb - idleKb) * 1024 / double(rowBytes);
        printf("large pull: %d cards with %d MB pictures, rows %.0f MB, peak above idle %.0f MB (%.1f%%)\n",
               cardsPerYear, largeMegabytes, rowBytes / 1048576.0, (peakKb - idleKb) / 1024.0, 100 * memoryShare);
    }

    if (rounds > 0) {
        printf("pull of 3 years x %d cards with %d MB pictures: median ratio %.2f (limit 2), %.2f against the floor "
               "with sync, longest main-thread block %lld ms\n",
               cardsPerYear, megabytes, median(pullRatios), median(syncedPullRatios), worstBlock);
        printf("upload of %d cards with %d MB pictures: median ratio %.2f (limit 1.5)\n", cardsPerYear, megabytes,
               median(uploadRatios));
        printf("RESULT\tpull time\t%.2fx\t<=2x\tpull of 3 years x %d cards, %d MB pictures, vs curl + cp + sync\n",
               median(syncedPullRatios), cardsPerYear, megabytes);
        printf("RESULT\tupload time\t%.2fx\t<=1.5x\tbatch of %d cards, %d MB pictures, vs curl posts\n",
               median(uploadRatios), cardsPerYear, megabytes);
    }
    if (memoryShare >= 0)
        printf("RESULT\tpull peak memory\t%.1f%%\t<33.3%%\tpeak above idle over the rows of a year, %d MB pictures\n",
               100 * memoryShare, largeMegabytes);
    return 0;
}
