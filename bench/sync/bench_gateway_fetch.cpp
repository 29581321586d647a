// Fetching the card rows of one shared year of 52 cards, each with a 3 MB picture
// (about 4 MB of base64, some 210 MB of answer), from the local backend, compared
// in the same run with curl fetching the same pages with the same headers.
//
//   scripts/with-local-backend build/bench/sync/bench_gateway_fetch [rounds=5] [--cards 52] [--picture-mb 3]
//
// The year is seeded through the gateway itself (sign-up, share, card upserts).
// Each round runs (a) SupabaseManager::fetchCards in this program's event loop and
// (b) curl as a child process, alternating which goes first. The gateway asks for
// a year in keyset pages (so that a year of any size is held in bounded memory);
// the page URLs it sent in the warm-up are recorded through its network factory,
// and curl asks for exactly those, in order, over one connection: the same rows,
// the same requests, the same answers. curl runs twice a
// round: writing into fresh memory (a file on /dev/shm, which is memory; the
// program keeps the answer too, so this is the floor), and writing to /dev/null
// (keeping nothing; shown for reference).
// For (a) it records the longest main-thread stall (the lateness of a 1 ms timer;
// also the main thread's own CPU time between two ticks, which the machine's
// other load does not inflate) and the peak resident size above the size just before the fetch (the peak
// counter is reset through /proc/self/clear_refs), with the fetched rows still held.
// It prints every round's time ratio program/curl, then the median of the paired
// ratios, the longest stall and the peak memory over the answer's size.
// The program decodes its answer pages on the pool. What that spares the main
// thread: each round also decodes the largest answer page (as curl got it) with
// CardRowsDecoder on the main thread, which is how long a turn would last were
// the pages decoded there, alternating with the fetch (which of the two goes
// first alternates too). Both are taken as the main thread's own processor
// time, which the machine's other load does not inflate: the paired ratio is the
// fetch's busiest main-thread turn (its own work between two ticks) over that
// decode's, and the figure is its median (the wall-clock times are printed too).

#include "AuthSession.h"
#include "BackendHttp.h"
#include "CardRowsDecoder.h"
#include "GatewayBench.h"
#include "CardFileContent.h"
#include "FileTimeline.h"
#include "Log.h"
#include "ProcessMemory.h"
#include "MemorySecretStore.h"
#include "SupabaseError.h"
#include "SupabaseManager.h"
#include "SyncCard.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <unistd.h>

namespace {

using namespace GatewayBench;

qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The URLs of the requests the gateway sends while recording is on (made on its
// network threads).
struct RequestLog
{
    std::atomic<bool> recording = false;
    QMutex mutex;
    QList<QByteArray> urls;
};

class RecordingNetwork : public QNetworkAccessManager
{
public:
    explicit RecordingNetwork(std::shared_ptr<RequestLog> log) : m_log(std::move(log)) { }

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request, QIODevice *data) override
    {
        if (m_log->recording) {
            const QMutexLocker lock(&m_log->mutex);
            m_log->urls.append(request.url().toEncoded());
        }
        return QNetworkAccessManager::createRequest(operation, request, data);
    }

private:
    std::shared_ptr<RequestLog> m_log;
};

struct ProgramRound
{
    double ms = 0;
    double longestStallMs = 0; // wall clock
    double longestBusyMs = 0;  // main thread's own CPU time between two ticks
    double peakAboveMb = 0;
    qsizetype cards = 0;
};

ProgramRound fetchWithGateway(SupabaseManager &gateway, const QUuid &year)
{
    // What an earlier round left for the event loop to delete (the decoding's
    // future, which shares the earlier rows) goes now, not inside this round.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    malloc_trim(0);
    ProcessMemory::resetPeak();
    const qint64 before = ProcessMemory::statusKb("VmRSS:");

    // A 1 ms timer: its lateness is how long the main thread did not get back to
    // its event loop.
    QElapsedTimer sinceTick;
    qint64 longestGapNs = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QElapsedTimer clock;
    qint64 longestGapEndNs = 0;
    // The main thread's own running time between two ticks: the part of a stall
    // that is our work, not the machine's other load taking the core away.
    qint64 cpuAtTick = threadCpuNs();
    qint64 longestBusyNs = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (sinceTick.nsecsElapsed() > longestGapNs) {
            longestGapNs = sinceTick.nsecsElapsed();
            longestGapEndNs = clock.nsecsElapsed();
        }
        const qint64 cpu = threadCpuNs();
        longestBusyNs = std::max(longestBusyNs, cpu - cpuAtTick);
        cpuAtTick = cpu;
        sinceTick.start();
    });
    sinceTick.start();
    ticker.start();

    clock.start();
    QList<SyncCard> held = await(gateway.fetchCards(year)); // held until the peak is read
    ProgramRound round;
    round.ms = clock.nsecsElapsed() / 1e6;
    ticker.stop();
    longestGapNs = std::max(longestGapNs, sinceTick.nsecsElapsed());
    round.longestStallMs = std::max(0.0, longestGapNs / 1e6 - 1.0);
    longestBusyNs = std::max(longestBusyNs, threadCpuNs() - cpuAtTick);
    round.longestBusyMs = longestBusyNs / 1e6;
    round.peakAboveMb = (ProcessMemory::statusKb("VmHWM:") - before) / 1024.0;
    round.cards = held.size();
    if (qEnvironmentVariableIsSet("BENCH_DEBUG"))
        std::fprintf(stderr, "longest stall ended at %.1f ms of %.1f ms\n", longestGapEndNs / 1e6, round.ms);
    return round;
}

// The longest lateness of the same 1 ms timer while the event loop has nothing
// else to do: what the machine's load alone costs.
double idleStallMs(int ms)
{
    QElapsedTimer sinceTick;
    qint64 longestGapNs = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGapNs = std::max(longestGapNs, sinceTick.nsecsElapsed());
        sinceTick.start();
    });
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    sinceTick.start();
    ticker.start();
    loop.exec();
    return std::max(0.0, longestGapNs / 1e6 - 1.0);
}

// One answer page decoded on the main thread: wall clock, and its own processor time.
struct PageDecode
{
    double ms = 0;
    double cpuMs = 0;
};

struct CurlRound
{
    double ms = 0;
    qint64 bytes = 0;
};

// One curl asks for every page in turn over one connection, each answer kept in
// fresh memory (a file of its own on /dev/shm) or dropped. curl reads its
// configuration from standard input, so the token never shows in the process list.
// With `largest`, the largest answer kept is read into it.
CurlRound fetchWithCurl(const QList<QByteArray> &urls, const QList<QByteArray> &headers, bool keepInMemory,
                        QByteArray *largest = nullptr)
{
    const QString memoryFile =
        QStringLiteral("/dev/shm/plenwick-bench-fetch-%1-").arg(QCoreApplication::applicationPid());
    QByteArray config;
    QStringList kept;
    for (const QByteArray &url : urls) {
        if (!config.isEmpty())
            config += "next\n";
        config += "url = \"" + url + "\"\n";
        for (const QByteArray &header : headers)
            config += "header = \"" + header + "\"\n";
        if (keepInMemory)
            kept << memoryFile + QString::number(kept.size());
        config += "output = \"" + (keepInMemory ? QFile::encodeName(kept.last()) : QByteArray("/dev/null")) + "\"\n";
        config += "silent\nshow-error\nfail\nwrite-out = \"%{size_download}\\n\"\n";
    }

    QProcess curl;
    curl.setProgram(QStringLiteral("curl"));
    curl.setArguments({QStringLiteral("--config"), QStringLiteral("-")});
    QElapsedTimer clock;
    clock.start();
    curl.start();
    if (!curl.waitForStarted())
        die(QStringLiteral("curl could not be started"));
    curl.write(config);
    curl.closeWriteChannel();
    if (!curl.waitForFinished(120000) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0)
        die(QStringLiteral("curl failed: ") + QString::fromLocal8Bit(curl.readAllStandardError()));
    CurlRound round;
    round.ms = clock.nsecsElapsed() / 1e6;
    const QList<QByteArray> sizes = curl.readAllStandardOutput().split('\n');
    for (const QByteArray &size : sizes)
        round.bytes += size.trimmed().toLongLong();
    for (const QString &file : std::as_const(kept)) {
        if (largest && QFileInfo(file).size() > largest->size()) {
            QFile answer(file);
            if (answer.open(QIODevice::ReadOnly))
                *largest = answer.readAll();
        }
        QFile::remove(file);
    }
    return round;
}

// With BENCH_DEBUG set, every event the main thread handles for longer than
// 8 ms of its own CPU time is printed with its receiver and type. (notify() runs
// for the events of every thread; only the main thread's are timed.)
class TimingApplication : public QCoreApplication
{
public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!debug || QThread::currentThread() != thread())
            return QCoreApplication::notify(receiver, event);
        const int type = int(event->type());
        const char *name = receiver->metaObject()->className();
        const qint64 start = threadCpuNs();
        const bool result = QCoreApplication::notify(receiver, event);
        const qint64 spent = threadCpuNs() - start;
        if (spent > 8000000)
            std::fprintf(stderr, "slow event: %s type %d, %.1f ms\n", name, type, spent / 1e6);
        return result;
    }
    bool debug = qEnvironmentVariableIsSet("BENCH_DEBUG");
};

} // namespace

int main(int argc, char **argv)
{
    // Large blocks always come from and go back to the system, as in the program
    // (the same threshold), so that the size before each fetch is a true
    // baseline (no freed pages of an earlier round are reused inside the
    // measured one).
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    TimingApplication app(argc, argv);
    const auto [rounds, cardCount, pictureMb, url, anonKey] = setupFrom(app.arguments(), "bench_gateway_fetch");
    FILE *results = silenceGateway();
    FILE *out = stderr;

    auto secrets = std::make_shared<MemorySecretStore>();
    SupabaseManager::Options options;
    options.configuration = BackendConfiguration::fromValues(url, anonKey);
    options.secretStore = secrets;
    options.restoreSession = false;
    auto requests = std::make_shared<RequestLog>();
    options.makeNetwork = [requests] { return new RecordingNetwork(requests); };
    SupabaseManager gateway(options);

    // Seed: a new user shares a year and uploads its cards through the gateway.
    const QString email = QStringLiteral("bench-%1@example.test").arg(QUuid::createUuid().toString(QUuid::Id128));
    if (await(gateway.signUp(email, QStringLiteral("bench password 42"))) != SignUpResult::signedIn)
        die(QStringLiteral("sign-up did not sign in"));
    FileTimeline year;
    year.id = QUuid::createUuid();
    year.name = QStringLiteral("Bench year");
    year.year = 2024;
    await(gateway.createSharedTimeline(year));
    std::fprintf(out, "seeding %d cards with %.1f MB pictures...\n", cardCount, pictureMb);
    for (int i = 0; i < cardCount; ++i) {
        CardFileContent card;
        card.id = QUuid::createUuid();
        card.timestamp = QDateTime(QDate(2024, 1, 1).addDays(7 * i), QTime(12, 0), Qt::UTC);
        card.notes = QStringLiteral("Week %1: a walk by the sea, cake at grandmother's.").arg(i + 1);
        card.imageData = randomPicture(qsizetype(pictureMb * 1024 * 1024));
        await(gateway.syncCard(card, year.id));
    }

    // The same requests as the gateway's: the pages it asks for (recorded in the
    // warm-up), with its headers and the session's token.
    const auto session = AuthSession::fromStoredJson(secrets->items.value(gateway.sessionKey()));
    if (!session)
        die(QStringLiteral("no session was stored"));
    const QList<QByteArray> headers{"apikey: " + anonKey.toUtf8(), "Authorization: Bearer " + session->accessToken,
                                    "Accept: application/json"};

    // One warm-up of each, not counted.
    requests->recording = true;
    if (fetchWithGateway(gateway, year.id).cards != cardCount)
        die(QStringLiteral("the fetch did not return every card"));
    requests->recording = false;
    const QList<QByteArray> pages = requests->urls;
    std::fprintf(out, "the gateway asks for %lld pages\n", qlonglong(pages.size()));
    QByteArray largestPage;
    fetchWithCurl(pages, headers, true, &largestPage);
    // The decode of the largest page on the main thread, from a copy made outside
    // the timed part with the spare bytes the program's answers have.
    const auto decodeOnMainThread = [&] {
        QByteArray answer;
        answer.reserve(largestPage.size() + BackendHttp::answerPadding);
        answer.append(largestPage);
        QElapsedTimer clock;
        clock.start();
        const qint64 cpu = threadCpuNs();
        const CardRowsDecoder::Rows rows = CardRowsDecoder::decodeRows(std::move(answer));
        const PageDecode decode{clock.nsecsElapsed() / 1e6, (threadCpuNs() - cpu) / 1e6};
        if (rows.cards.isEmpty())
            die(QStringLiteral("the largest page decoded to no card"));
        return decode;
    };

    QList<double> ratios;
    QList<double> nullRatios;
    QList<double> busyRatios;
    QList<double> busyTimes;
    QList<double> stalls;
    QList<double> decodeCpuTimes;
    QList<double> decodeTimes;
    double longestStall = 0;
    double longestBusy = 0;
    double worstPeakOverAnswer = 0;
    qint64 answerBytes = 0;
    std::fprintf(out, "%-6s %10s %10s %8s %12s %10s %10s %12s %14s\n", "round", "gateway ms", "curl ms", "ratio",
                 "curl>null ms", "stall ms", "busy ms", "peak MB", "peak / answer");
    for (int r = 0; r < rounds; ++r) {
        ProgramRound program;
        CurlRound floor;
        CurlRound nothingKept;
        PageDecode decode;
        if (r % 2 == 0) {
            program = fetchWithGateway(gateway, year.id);
            floor = fetchWithCurl(pages, headers, true);
            nothingKept = fetchWithCurl(pages, headers, false);
            decode = decodeOnMainThread();
        } else {
            decode = decodeOnMainThread();
            nothingKept = fetchWithCurl(pages, headers, false);
            floor = fetchWithCurl(pages, headers, true);
            program = fetchWithGateway(gateway, year.id);
        }
        busyRatios.append(program.longestBusyMs / decode.cpuMs);
        busyTimes.append(program.longestBusyMs);
        stalls.append(program.longestStallMs);
        decodeCpuTimes.append(decode.cpuMs);
        decodeTimes.append(decode.ms);
        if (program.cards != cardCount)
            die(QStringLiteral("the fetch did not return every card"));
        answerBytes = floor.bytes;
        const double ratio = program.ms / floor.ms;
        const double peakOverAnswer = program.peakAboveMb * 1024 * 1024 / double(floor.bytes);
        ratios.append(ratio);
        nullRatios.append(program.ms / nothingKept.ms);
        longestStall = std::max(longestStall, program.longestStallMs);
        longestBusy = std::max(longestBusy, program.longestBusyMs);
        worstPeakOverAnswer = std::max(worstPeakOverAnswer, peakOverAnswer);
        std::fprintf(out, "%-6d %10.1f %10.1f %8.2f %12.1f %10.1f %10.1f %12.1f %14.2f\n", r + 1, program.ms, floor.ms,
                     ratio, nothingKept.ms, program.longestStallMs, program.longestBusyMs, program.peakAboveMb,
                     peakOverAnswer);
    }
    std::fprintf(out, "idle event loop for reference: longest stall %.1f ms in 2 s\n", idleStallMs(2000));
    std::fprintf(out, "answer: %.1f MB (%d cards)\n", answerBytes / 1048576.0, cardCount);
    std::fprintf(out, "median ratio gateway/curl into memory: %.2f (goal <= 1.5)\n", median(ratios));
    std::fprintf(out, "median ratio gateway/curl to /dev/null, for reference: %.2f\n", median(nullRatios));
    std::fprintf(out,
                 "longest main-thread stall: %.1f ms wall clock, %.1f ms of the main thread's own work (goal <= 16)\n",
                 longestStall, longestBusy);
    std::fprintf(out, "peak memory above baseline / answer size: %.2f at most (goal <= 2)\n", worstPeakOverAnswer);
    std::fprintf(out,
                 "largest answer page (%.1f MB) decoded on the main thread: median %.1f ms of its own work (%.1f ms "
                 "wall clock); the fetch's busiest main-thread turn: median %.1f ms of its own work (longest stall "
                 "%.1f ms wall clock); paired: median %.2fx\n",
                 largestPage.size() / 1048576.0, median(decodeCpuTimes), median(decodeTimes), median(busyTimes),
                 median(stalls), median(busyRatios));
    result(results, "fetch of a year of cards vs curl", median(ratios), "<=1.5x",
           "SupabaseManager::fetchCards / curl into memory, same page requests");
    std::fprintf(results,
                 "RESULT\tfetch: busiest main-thread turn\t%.1f ms\tnone set\tthe main thread's own work between two "
                 "ticks of a 1 ms timer, the pages decoded on the pool, median over the rounds (a page decoded on the "
                 "main thread: %.1f ms)\n",
                 median(busyTimes), median(decodeCpuTimes));
    result(results, "fetch: busiest main-thread turn vs a page decoded there", median(busyRatios), "none set",
           "the fetch's busiest main-thread turn / CardRowsDecoder of its largest answer page on the main thread, "
           "own processor time, paired");
    return 0;
}
