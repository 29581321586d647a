// Fetching the card rows of one shared year of 52 cards, each with a 3 MB picture
// (about 4 MB of base64, some 210 MB of answer), from the local backend, compared
// in the same run with curl fetching the same URL with the same headers.
//
//   scripts/with-local-backend build/bench/sync/bench_gateway_fetch [rounds=5] [--cards 52] [--picture-mb 3]
//
// The year is seeded through the gateway itself (sign-up, share, card upserts).
// Each round runs (a) SupabaseManager::fetchCards in this program's event loop and
// (b) curl as a child process, alternating which goes first. curl runs twice a
// round: writing into fresh memory (a file on /dev/shm, which is memory; the
// program keeps the answer too, so this is the floor), and writing to /dev/null
// (keeping nothing; shown for reference).
// For (a) it records the longest main-thread stall (the lateness of a 1 ms timer;
// also the main thread's own CPU time between two ticks, which the machine's
// other load does not inflate) and the peak resident size above the size just before the fetch (the peak
// counter is reset through /proc/self/clear_refs), with the fetched rows still held.
// It prints every round's time ratio program/curl, then the median of the paired
// ratios, the longest stall and the peak memory over the answer's size.

#include "AuthSession.h"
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
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <algorithm>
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

struct CurlRound
{
    double ms = 0;
    qint64 bytes = 0;
};

// curl reads its headers from standard input, so the token never shows in the
// process list.
CurlRound fetchWithCurl(const QByteArray &url, const QList<QByteArray> &headers, bool keepInMemory)
{
    const QString memoryFile =
        QStringLiteral("/dev/shm/plenwick-bench-fetch-%1").arg(QCoreApplication::applicationPid());
    QByteArray config = "url = \"" + url + "\"\n";
    for (const QByteArray &header : headers)
        config += "header = \"" + header + "\"\n";
    config += "output = \"" + (keepInMemory ? QFile::encodeName(memoryFile) : QByteArray("/dev/null")) + "\"\n";
    config += "silent\nshow-error\nfail\nwrite-out = \"%{size_download}\"\n";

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
    round.bytes = curl.readAllStandardOutput().trimmed().toLongLong();
    QFile::remove(memoryFile);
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
    const Setup setup = setupFrom(app.arguments(), "bench_gateway_fetch");
    const int rounds = setup.rounds;
    const int cardCount = setup.cardCount;
    const double pictureMb = setup.pictureMb;
    const QString url = setup.url;
    const QString anonKey = setup.anonKey;

    // The gateway's own lines (one per card per fetch) would drown the figures.
    setPlenwickLogSink([](const QString &) {});
    FILE *results = fdopen(dup(fileno(stdout)), "w");
    std::freopen("/dev/null", "w", stdout);
    FILE *out = stderr;

    auto secrets = std::make_shared<MemorySecretStore>();
    SupabaseManager::Options options;
    options.configuration = BackendConfiguration::fromValues(url, anonKey);
    options.secretStore = secrets;
    options.restoreSession = false;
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

    // The same request as the gateway's: its URL and headers, with the session's token.
    const auto session = AuthSession::fromStoredJson(secrets->items.value(gateway.sessionKey()));
    if (!session)
        die(QStringLiteral("no session was stored"));
    const QByteArray fetchUrl = url.toUtf8() + "/rest/v1/sync_cards?select=%2A&timeline_id=eq."
        + year.id.toString(QUuid::WithoutBraces).toLower().toUtf8();
    const QList<QByteArray> headers{"apikey: " + anonKey.toUtf8(), "Authorization: Bearer " + session->accessToken,
                                    "Accept: application/json"};

    // One warm-up of each, not counted.
    fetchWithCurl(fetchUrl, headers, true);
    if (fetchWithGateway(gateway, year.id).cards != cardCount)
        die(QStringLiteral("the fetch did not return every card"));

    QList<double> ratios;
    QList<double> nullRatios;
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
        if (r % 2 == 0) {
            program = fetchWithGateway(gateway, year.id);
            floor = fetchWithCurl(fetchUrl, headers, true);
            nothingKept = fetchWithCurl(fetchUrl, headers, false);
        } else {
            nothingKept = fetchWithCurl(fetchUrl, headers, false);
            floor = fetchWithCurl(fetchUrl, headers, true);
            program = fetchWithGateway(gateway, year.id);
        }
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
    result(results, "fetch 52 cards x 3 MB vs curl", median(ratios), "<=1.5x",
           "SupabaseManager::fetchCards / curl into memory, same request");
    return 0;
}
