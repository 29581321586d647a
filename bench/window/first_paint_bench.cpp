// From process start to the first painted card stack of Plenwick, against a
// bare Qt Widgets window started the same way in the same run.
//
// The storage folder holds 20 years; the first (shown at start) holds 52 cards,
// each with a picture of about 3 MB. It is made once and kept for later runs.
//
//   window_first_paint_bench [--runs N] [--fixture <folder>] [--verbose]
// --verbose shows, for every run, the moments on the way to the first paint.
//
// Each run starts the bare window and Plenwick once, alternately; the time of a
// run is from just before the process is started to the moment the child
// reports its first paint (both read CLOCK_MONOTONIC).

#include "CardFileContent.h"
#include "FileSystemDataManager.h"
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

constexpr int yearCount = 20;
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

bool makeFixture(const QString &root)
{
    std::printf("Making the storage folder %s ...\n", qPrintable(root));
    std::fflush(stdout);
    QDir(root).removeRecursively();
    FileSystemDataManager::Options options;
    options.rootDirectory = root;
    FileSystemDataManager store(options);
    if (!waitFor([&] { return !store.isLoadingTimelines() && !store.timelines().isEmpty(); }))
        return false;
    // The launch made "My Timeline"; the others follow it.
    for (int i = 1; i < yearCount; ++i) {
        bool done = false;
        store.createTimeline(QStringLiteral("Year %1").arg(i + 1, 2, 10, QLatin1Char('0')), [&](auto) { done = true; });
        if (!waitFor([&] { return done; }))
            return false;
    }
    const FileTimeline first = store.timelines().constFirst();
    store.loadCards(first);
    if (!waitFor([&] { return !store.isLoadingCards(); }))
        return false;
    // Its one first card makes way for 52 cards with pictures, one a week.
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
    QFile marker(root + QStringLiteral("/../fixture-complete"));
    return marker.open(QIODevice::WriteOnly);
}

// Milliseconds from the start of the child process to its reported first paint.
double runOnce(const QString &child, const QStringList &arguments, QString *what)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 start = monotonicNanoseconds();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BENCH_T0"), QString::number(start));
    process.setProcessEnvironment(environment);
    process.start(child, arguments);
    if (!process.waitForStarted(10000))
        return -1;
    qint64 painted = -1;
    QByteArray output;
    QElapsedTimer timer;
    timer.start();
    while (painted < 0 && timer.elapsed() < 120000) {
        if (!process.waitForReadyRead(1000) && process.state() == QProcess::NotRunning)
            break;
        output += process.readAllStandardOutput();
        for (const QByteArray &line : output.split('\n')) {
            if (line.startsWith("FIRST_PAINT ")) {
                const QList<QByteArray> parts = line.split(' ');
                painted = parts.value(1).toLongLong();
                if (what)
                    *what = QString::fromUtf8(parts.value(2));
            }
        }
    }
    if (!process.waitForFinished(10000))
        process.kill();
    return painted < 0 ? -1 : (painted - start) / 1e6;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    int runs = 5;
    QString fixture = QDir::temp().filePath(QStringLiteral("plenwick-first-paint-bench/Plenwick"));
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--runs") && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--fixture") && i + 1 < args.size())
            fixture = QDir(args[++i]).absoluteFilePath(QStringLiteral("Plenwick"));
    }
    if (!QFile::exists(fixture + QStringLiteral("/../fixture-complete")) && !makeFixture(fixture)) {
        std::fprintf(stderr, "Could not make the storage folder.\n");
        return 1;
    }

    const QString child = QCoreApplication::applicationDirPath() + QStringLiteral("/window_first_paint_child");
    QList<double> bare;
    QList<double> plenwick;
    QString measured;
    const QStringList extra = args.contains(QStringLiteral("--verbose")) ? QStringList{QStringLiteral("--verbose")}
                                                                         : QStringList{};
    // One warm-up pair first, so both start from a warm file cache.
    runOnce(child, {QStringLiteral("--bare")}, nullptr);
    runOnce(child, {QStringLiteral("--app"), fixture}, nullptr);
    for (int i = 0; i < runs; ++i) {
        const double b = runOnce(child, QStringList{QStringLiteral("--bare")} + extra, nullptr);
        const double p = runOnce(child, QStringList{QStringLiteral("--app"), fixture} + extra, &measured);
        if (b < 0 || p < 0) {
            std::fprintf(stderr, "A run reported no first paint.\n");
            return 1;
        }
        bare.append(b);
        plenwick.append(p);
        std::printf("run %d: bare window %.1f ms, Plenwick %.1f ms\n", i + 1, b, p);
    }
    const double bareMedian = median(bare);
    const double plenwickMedian = median(plenwick);
    std::printf("median of %d runs: bare window %.1f ms, Plenwick %.1f ms (%s), ratio %.2f\n", runs, bareMedian,
                plenwickMedian, qPrintable(measured), plenwickMedian / bareMedian);
    return 0;
}
