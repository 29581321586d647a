// From process start to the first painted card stack of Plenwick, against a
// bare Qt Widgets window started the same way in the same run.
//
// Each storage folder holds a number of years (20 unless --years says
// otherwise); the first (shown at start) holds 52 cards, each with a picture of
// about 3 MB, the others are empty. A folder is made once per number of years
// and kept for later runs.
//
//   window_first_paint_bench [--runs N] [--years 20[,2000,...]] [--fixture <folder>] [--verbose]
//                            [--cold-picture] [--peer-env NAME=VALUE]
// --verbose shows, for every run, the moments on the way to the first paint.
// Plenwick keeps the front card's picture as the last launch decoded it
// (LaunchPictureCache): every start after the first shows it without decoding.
// --cold-picture starts every time without it, as a first launch does.
//
// A round starts, for every number of years, the bare window and then Plenwick
// on that folder (each round beginning with the next folder in turn); the time
// of a start is from just before the process is started to the moment the
// child reports its first paint (both read CLOCK_MONOTONIC). Each Plenwick
// start is divided by the bare start just before it, and the report gives the
// median of these paired ratios.
//
// With more than one number of years, the report also gives the median of the
// paired differences between Plenwick on each folder and on the first one, in
// the same round, each start timed from the moment its main() began (the child
// reports it). What comes before main() (the process made, the libraries
// loaded) does not depend on the folder, yet on a busy machine it alone varies
// by tens of milliseconds from one start to the next; everything the years
// cost (the listing, the window's tabs, the first paint) comes after it. The
// middle half of the differences is shown beside the median, and the median
// of the differences from the process's start, for comparison.
//
// --peer-env also starts, in every round and right after each Plenwick start,
// Plenwick with NAME=VALUE added to its environment, and reports the median of
// the paired ratios of the two (below 1: the peer starts sooner). This is how a
// launch measure is weighed: the same program with and without it, alternating.
//
// Besides the table, one line per measure for gathering:
//   RESULT<TAB>measure<TAB>figure<TAB>goal<TAB>what it compares

#include "CardFileContent.h"
#include "FileSystemDataManager.h"
#include "StoreCoding.h"
#include "WeekCalendar.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

constexpr int defaultYearCount = 20;
constexpr int cardCount = 52;
constexpr qint64 pictureBytes = 3 * 1024 * 1024;

qint64 monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool waitFor(const std::function<bool()> &condition, int timeoutMs = 600000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A JPEG of noise of at least 3 MB (noise does not compress).
QByteArray makePicture()
{
    int side = 1200;
    for (;;) {
        QImage image(side, side, QImage::Format_RGB32);
        QRandomGenerator random(42);
        for (int y = 0; y < side; ++y) {
            auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
            for (int x = 0; x < side; ++x)
                line[x] = 0xFF000000u | (random.generate() & 0x00FFFFFFu);
        }
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 90);
        if (bytes.size() >= pictureBytes)
            return bytes;
        side += 200;
    }
}

bool makeFixture(const QString &root, int yearCount)
{
    std::printf("Making the storage folder %s with %d years ...\n", qPrintable(root), yearCount);
    std::fflush(stdout);
    QDir(root).removeRecursively();
    FileSystemDataManager::Options options;
    options.rootDirectory = root;
    FileSystemDataManager store(options);
    if (!waitFor([&] { return !store.isLoadingTimelines() && !store.timelines().isEmpty(); }))
        return false;
    // The launch made "My Timeline": its one first card makes way for 52 cards
    // with pictures, one a week.
    const FileTimeline first = store.timelines().constFirst();
    store.loadCards(first);
    if (!waitFor([&] { return !store.isLoadingCards(); }))
        return false;
    for (const CardFileContent &card : store.selectedTimelineCards()) {
        bool done = false;
        store.deleteCard(card, first, [&](bool) { done = true; });
        if (!waitFor([&] { return done; }))
            return false;
    }
    const QByteArray picture = makePicture();
    std::printf("Picture: %lld bytes\n", static_cast<long long>(picture.size()));
    for (int week = 1; week <= cardCount; ++week) {
        CardFileContent card;
        card.id = QUuid::createUuid();
        card.timestamp = store.calendar().date(first.year, week, 4, 12).value_or(QDateTime::currentDateTime());
        card.notes = QStringLiteral("Week %1").arg(week);
        bool saved = false;
        bool done = false;
        store.saveCard(card, picture, first, [&](std::optional<CardFileContent> result) {
            saved = result.has_value();
            done = true;
        });
        if (!waitFor([&] { return done; }) || !saved)
            return false;
    }
    store.waitForPendingWrites();
    // The other years, written as the store writes a year it has placed: a
    // folder with its metadata (id, position, year, language) and no cards.
    for (int i = 1; i < yearCount; ++i) {
        const QString folder = root + QStringLiteral("/Year %1").arg(i + 1, 4, 10, QLatin1Char('0'));
        QFile metadata(folder + QLatin1Char('/') + QLatin1String(FileSystemDataManager::timelineMetadataFile));
        if (!QDir().mkpath(folder) || !metadata.open(QIODevice::WriteOnly)
            || metadata.write(
                   StoreCoding::encodeMetadata({QUuid::createUuid(), qint32(i), first.year, QStringLiteral("en")}))
                < 0)
            return false;
    }
    QFile marker(root + QStringLiteral("/../fixture-complete"));
    return marker.open(QIODevice::WriteOnly);
}

// One start of the child: milliseconds from just before the process is
// started, and from the moment its main() began, to its reported first paint
// (both -1 when it reported none).
struct Start
{
    double total = -1;
    double fromMain = -1;
};

Start runOnce(const QString &child, const QStringList &arguments, QString *what,
              const QStringList &addedEnvironment = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 start = monotonicNanoseconds();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BENCH_T0"), QString::number(start));
    for (const QString &added : addedEnvironment)
        environment.insert(added.section(QLatin1Char('='), 0, 0), added.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(environment);
    process.start(child, arguments);
    if (!process.waitForStarted(10000))
        return {};
    qint64 mainBegan = -1;
    qint64 painted = -1;
    QByteArray output;
    QElapsedTimer timer;
    timer.start();
    while (painted < 0 && timer.elapsed() < 120000) {
        if (!process.waitForReadyRead(1000) && process.state() == QProcess::NotRunning)
            break;
        output += process.readAllStandardOutput();
        for (const QByteArray &line : output.split('\n')) {
            if (line.startsWith("MAIN ")) {
                mainBegan = line.mid(5).trimmed().toLongLong();
            } else if (line.startsWith("FIRST_PAINT ")) {
                const QList<QByteArray> parts = line.split(' ');
                painted = parts.value(1).toLongLong();
                if (what)
                    *what = QString::fromUtf8(parts.value(2));
            }
        }
    }
    if (!process.waitForFinished(10000))
        process.kill();
    if (painted < 0 || mainBegan < 0)
        return {};
    return {(painted - start) / 1e6, (painted - mainBegan) / 1e6};
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// The value a quarter (q = 0.25) or three quarters (0.75) of the way up.
double quartile(QList<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(qsizetype(q * double(values.size() - 1) + 0.5));
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    int runs = 5;
    QList<int> yearCounts;
    QStringList peerEnvironment;
    QString fixtureBase = QDir::temp().filePath(QStringLiteral("plenwick-first-paint-bench"));
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--runs") && i + 1 < args.size()) {
            runs = std::max(1, args[++i].toInt());
        } else if (args[i] == QLatin1String("--fixture") && i + 1 < args.size()) {
            fixtureBase = QDir(args[++i]).absolutePath();
        } else if (args[i] == QLatin1String("--peer-env") && i + 1 < args.size()
                   && args[i + 1].contains(QLatin1Char('='))) {
            peerEnvironment.append(args[++i]);
        } else if (args[i] == QLatin1String("--years") && i + 1 < args.size()) {
            for (const QString &count : args[++i].split(QLatin1Char(',')))
                if (count.toInt() > 0)
                    yearCounts.append(count.toInt());
        }
    }
    if (yearCounts.isEmpty())
        yearCounts.append(defaultYearCount);
    // One folder per number of years; the 20-year one keeps its former place.
    auto fixtureFor = [&](int years) {
        const QString base = years == defaultYearCount ? fixtureBase : fixtureBase + QStringLiteral("-%1").arg(years);
        return QDir(base).absoluteFilePath(QStringLiteral("Plenwick"));
    };
    for (int years : std::as_const(yearCounts)) {
        const QString fixture = fixtureFor(years);
        if (!QFile::exists(fixture + QStringLiteral("/../fixture-complete")) && !makeFixture(fixture, years)) {
            std::fprintf(stderr, "Could not make the storage folder.\n");
            return 1;
        }
    }

    const QString child = QCoreApplication::applicationDirPath() + QStringLiteral("/window_first_paint_child");
    QStringList extra;
    for (const QString &passed : {QStringLiteral("--verbose"), QStringLiteral("--cold-picture")})
        if (args.contains(passed))
            extra.append(passed);
    // One warm-up pair per folder first, so every start finds a warm file cache.
    runOnce(child, {QStringLiteral("--bare")}, nullptr);
    for (int years : std::as_const(yearCounts))
        runOnce(child, QStringList{QStringLiteral("--app"), fixtureFor(years)} + extra, nullptr);

    const qsizetype counts = yearCounts.size();
    QList<QList<double>> bare(counts), plenwick(counts), ratios(counts), differences(counts), peerRatios(counts);
    QList<QList<double>> wholeDifferences(counts);
    QString measured;
    for (int i = 0; i < runs; ++i) {
        std::printf("run %d:", i + 1);
        // Each round starts at another folder: a start late in a round of quick
        // starts tends to take longer, whatever it starts on.
        QList<Start> round(counts);
        for (qsizetype k = 0; k < counts; ++k) {
            const qsizetype c = (k + i) % counts;
            const double b = runOnce(child, QStringList{QStringLiteral("--bare")} + extra, nullptr).total;
            const Start start =
                runOnce(child, QStringList{QStringLiteral("--app"), fixtureFor(yearCounts[c])} + extra, &measured);
            const double p = start.total;
            if (b < 0 || p < 0) {
                std::fprintf(stderr, "A run reported no first paint.\n");
                return 1;
            }
            if (!peerEnvironment.isEmpty()) {
                const double q = runOnce(child, QStringList{QStringLiteral("--app"), fixtureFor(yearCounts[c])} + extra,
                                         nullptr, peerEnvironment)
                                     .total;
                if (q < 0) {
                    std::fprintf(stderr, "A peer run reported no first paint.\n");
                    return 1;
                }
                peerRatios[c].append(q / p);
            }
            bare[c].append(b);
            plenwick[c].append(p);
            ratios[c].append(p / b);
            round[c] = start;
        }
        for (qsizetype c = 0; c < counts; ++c) {
            if (c > 0) {
                differences[c].append(round[c].fromMain - round[0].fromMain);
                wholeDifferences[c].append(round[c].total - round[0].total);
            }
            std::printf("  %d years: bare %.1f ms, Plenwick %.1f ms (%.2f; from main() %.1f ms)", yearCounts[c],
                        bare[c].constLast(), round[c].total, ratios[c].constLast(), round[c].fromMain);
            if (!peerEnvironment.isEmpty())
                std::printf(" peer %.2f", peerRatios[c].constLast());
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    for (qsizetype c = 0; c < counts; ++c) {
        std::printf("%d years, %d runs (%s%s): median bare window %.1f ms, median Plenwick %.1f ms, "
                    "median of paired ratios %.2f\n",
                    yearCounts[c], runs, qPrintable(measured),
                    extra.contains(QStringLiteral("--cold-picture")) ? ", front picture decoded"
                                                                     : ", front picture kept",
                    median(bare[c]), median(plenwick[c]), median(ratios[c]));
        if (c > 0)
            std::printf("  %d years against %d: median of paired differences %+.1f ms from main() (middle half %+.1f "
                        "to %+.1f ms), %+.1f ms from the process's start\n",
                        yearCounts[c], yearCounts[0], median(differences[c]), quartile(differences[c], 0.25),
                        quartile(differences[c], 0.75), median(wholeDifferences[c]));
    }
    const char *picture =
        extra.contains(QStringLiteral("--cold-picture")) ? "front picture decoded" : "front picture kept";
    for (qsizetype c = 0; c < counts; ++c) {
        std::printf("RESULT\tstart-up at %d years\t%.2fx\t<=2x\tPlenwick against a bare Qt window, %s\n", yearCounts[c],
                    median(ratios[c]), picture);
        if (c > 0)
            std::printf("RESULT\tstart-up from %d to %d years\t%+.1f ms\t<=+15 ms\tPlenwick on both folders, same "
                        "round, from main(), %s\n",
                        yearCounts[0], yearCounts[c], median(differences[c]), picture);
        if (!peerEnvironment.isEmpty())
            std::printf("RESULT\tstart-up with %s at %d years\t%.3fx\t<1x: sooner with it\tPlenwick with that "
                        "environment against Plenwick without, %s\n",
                        qPrintable(peerEnvironment.join(QLatin1Char(' '))), yearCounts[c], median(peerRatios[c]),
                        picture);
    }
    return 0;
}
