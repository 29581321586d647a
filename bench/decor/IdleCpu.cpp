// Measures how much processor time the open, idle main window takes with its
// decorations (drifting clouds, film grain) against the same window without
// them, in the same run under the same X server. Each measurement is a child
// process of this program: a year of picture cards in a storage folder seeded
// once, the window shown at a fixed size, a settling time (long enough for every
// cloud to have set out), then the CPU time over the measuring period of the
// child and of the X server that draws its frames (under X11: the server whose
// lock file names the display's number, as Xvfb and Xorg write it). Runs
// alternate between the two (on, off, then off, on, ...); each pair gives the
// difference in percent of one core, program and X server together, and the
// report is the median of these paired differences (the bare window idles at
// next to nothing, so a ratio would mean nothing).
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/decor/bench_decor_idle [--pairs 5] [--seconds 20]
//       [--settle 26] [--size 1280x900] [--cards 52]
// --child measures one window in this process, with the decorations as the
// environment and the settings have them.

#include "CardPictureCache.h"
#include "Decorations.h"
#include "FileSystemDataManager.h"
#include "Log.h"
#include "MainWindow.h"
#include "NamedChild.h"
#include "ZazevEdu.h"

#include <QApplication>
#include <QBuffer>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGraphicsView>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The X server of $DISPLAY ("[host]:N[.screen]"), from its lock file
// /tmp/.XN-lock, which holds its process id; 0 when there is none (another
// platform, or a server that keeps no lock file).
qint64 xServerPid()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return 0;
    const QString display = qEnvironmentVariable("DISPLAY");
    const qsizetype colon = display.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return 0;
    const QString number = display.mid(colon + 1).section(QLatin1Char('.'), 0, 0);
    QFile lock(QStringLiteral("/tmp/.X%1-lock").arg(number));
    if (!lock.open(QIODevice::ReadOnly))
        return 0;
    return lock.readAll().trimmed().toLongLong();
}

// User and system CPU seconds of another process, from /proc/<pid>/stat; -1
// when it cannot be read.
double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The command name is in parentheses and may hold blanks: fields count from after it.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / ticks;
}

// A photo-like JPEG: a gradient sky, a few shapes, some noise; about 1600 x 1200.
QByteArray makePicture(int index)
{
    QImage image(1600, 1200, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 1200);
    sky.setColorAt(0, QColor::fromHsv((index * 37) % 360, 120, 230));
    sky.setColorAt(1, QColor::fromHsv((index * 37 + 90) % 360, 90, 120));
    painter.fillRect(image.rect(), sky);
    QRandomGenerator random(index + 1);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 40; ++i) {
        painter.setBrush(QColor::fromHsv(random.bounded(360), 150, 200, 180));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(random.bounded(1600), random.bounded(1200)), 40 + random.bounded(200),
                            40 + random.bounded(150));
    }
    painter.end();
    for (int y = 0; y < image.height(); y += 2) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); x += 3)
            line[x] ^= random.generate() & 0x070707;
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

// Counts the paint events of the scene's viewport and the pixels they cover.
class PaintCounter : public QObject
{
public:
    int paints = 0;
    qint64 pixels = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints;
            for (const QRect &rect : static_cast<QPaintEvent *>(event)->region())
                pixels += qint64(rect.width()) * rect.height();
        }
        return false;
    }
};

template <typename T>
T waitFor(const std::function<void(std::function<void(T)>)> &start)
{
    std::optional<T> result;
    start([&](T value) { result = std::move(value); });
    while (!result)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return *result;
}

bool seedYear(const QString &root, int cardCount, QTextStream &out)
{
    FileSystemDataManager::Options options;
    options.rootDirectory = root;
    options.loadOnCreation = false;
    FileSystemDataManager store(options);
    const auto year = waitFor<std::optional<FileTimeline>>(
        [&](auto done) { store.createTimeline(QStringLiteral("Bench Year"), done); });
    if (!year) {
        out << "could not create the year\n";
        return false;
    }
    // A new year comes with a first card without a picture; make room for the year of pictures.
    store.loadCards(*year);
    while (store.isLoadingCards() || store.idOfCurrentlyLoadedCards() != year->id)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    for (const CardFileContent &card : store.selectedTimelineCards())
        waitFor<bool>([&](auto done) { store.deleteCard(card, *year, done); });

    const int calendarYear = year->year;
    int saved = 0;
    for (int week = 0; week < cardCount; ++week) {
        CardFileContent card;
        card.id = QUuid::createUuid();
        card.timestamp = QDateTime(QDate(calendarYear, 1, 4).addDays(7 * week), QTime(12, 0), Qt::UTC);
        card.notes = QStringLiteral("Week %1: a walk, a dinner, a photo worth keeping.").arg(week + 1);
        const auto result = waitFor<std::optional<CardFileContent>>(
            [&](auto done) { store.saveCard(card, makePicture(week), *year, done); });
        saved += result.has_value();
    }
    store.waitForPendingWrites();
    out << "seeded " << saved << " picture cards in " << year->name << " (" << calendarYear << ")\n";
    return saved > 0 || cardCount == 0;
}

struct Measurement
{
    double program = 0; // percent of one core
    double server = -1; // percent of one core; negative when not measured
    double paints = 0;  // scene repaints a second
    double pixels = 0;  // million repainted pixels a second
    double total() const { return program + std::max(0.0, server); }
};

// One window in this process: settle, measure, report, quit.
int measureOnce(QApplication &app, const QString &root, const QString &sizeText, int settleMs, int measureMs,
                const QString &screenshot)
{
    QTextStream out(stdout);
    FileSystemDataManager::Options options;
    options.rootDirectory = root;
    ZazevEdu plenwick(options);
    const QStringList size = sizeText.split('x');
    plenwick.show();
    QWidget *window = PlenwickTest::topLevel<MainWindow>();
    window->resize(size.value(0).toInt(), size.value(1).toInt());

    PaintCounter counter;
    for (QGraphicsView *view : window->findChildren<QGraphicsView *>())
        view->viewport()->installEventFilter(&counter);
    const qint64 server = xServerPid();
    double cpuAtStart = 0;
    double serverAtStart = 0;
    QElapsedTimer wall;
    QTimer::singleShot(settleMs, [&] {
        cpuAtStart = cpuSeconds();
        serverAtStart = processCpuSeconds(server);
        wall.start();
        counter.paints = 0;
        counter.pixels = 0;
        QTimer::singleShot(measureMs, [&] {
            const double cpu = cpuSeconds() - cpuAtStart;
            const double serverEnd = processCpuSeconds(server);
            const double seconds = wall.nsecsElapsed() / 1e9;
            const auto percent = [seconds](double cpuSeconds) { return 100.0 * cpuSeconds / seconds; };
            const auto shown = [](double value) { return QString::number(value, 'f', 2) + QStringLiteral("%"); };
            Measurement result;
            result.program = percent(cpu);
            result.paints = counter.paints / seconds;
            result.pixels = counter.pixels / seconds / 1e6;
            out << "decorations " << (Decorations::enabled() ? "on" : "off") << ", window " << window->width() << "x"
                << window->height() << ", " << plenwick.fileDataManager()->selectedTimelineCards().size()
                << " cards shown: " << shown(result.program) << " of one core over "
                << QString::number(seconds, 'f', 1) << " s (" << QString::number(cpu * 1000, 'f', 0) << " ms CPU)\n";
            if (serverAtStart >= 0 && serverEnd >= 0) {
                const double serverCpu = serverEnd - serverAtStart;
                result.server = percent(serverCpu);
                out << "X server (pid " << server << "): " << shown(result.server) << " ("
                    << QString::number(serverCpu * 1000, 'f', 0)
                    << " ms CPU); program and X server together: " << shown(result.total()) << " of one core\n";
            } else {
                out << "X server: not measured (platform " << QGuiApplication::platformName() << ")\n";
            }
            out << "scene repaints: " << QString::number(result.paints, 'f', 1) << " a second, "
                << QString::number(result.pixels, 'f', 2) << " million pixels a second\n";
            // For the parent: program %, X server %, repaints a second, million pixels a second.
            out << "MEASURE\t" << result.program << '\t' << result.server << '\t' << result.paints << '\t'
                << result.pixels << '\n';
            out.flush();
            if (!screenshot.isEmpty())
                window->grab().save(screenshot);
            QApplication::quit();
        });
    });
    return app.exec();
}

// Runs one child measurement, with the decorations on or off.
std::optional<Measurement> runChild(const QStringList &arguments, bool decorations, const QString &configHome)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (decorations)
        environment.remove(QStringLiteral("PLENWICK_NO_DECORATIONS"));
    else
        environment.insert(QStringLiteral("PLENWICK_NO_DECORATIONS"), QStringLiteral("1"));
    // Settings of its own, so that a switch the user turned off does not hold here.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForStarted(10000) || !child.waitForFinished(-1) || child.exitCode() != 0)
        return std::nullopt;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("MEASURE\t"))
            continue;
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() < 5)
            return std::nullopt;
        return Measurement{fields[1].toDouble(), fields[2].toDouble(), fields[3].toDouble(), fields[4].toDouble()};
    }
    return std::nullopt;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    if (n == 0)
        return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    installPlenwickLogHandler(); // the program's log lines, as its launch installs the handler
    // As the program's main() does.
    CardPictureCache::keepLargeBuffersMapped();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("PlenwickBench"));
    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption childOption("child", "Measure one window in this process.");
    QCommandLineOption pairsOption("pairs", "Pairs of measurements (decorations on and off).", "n", "5");
    QCommandLineOption secondsOption("seconds", "Measuring period.", "s", "20");
    // The last cloud sets out 22 s after the window appears and is in sight some 3 s later.
    QCommandLineOption settleOption("settle", "Time to settle before measuring.", "s", "26");
    QCommandLineOption cardsOption("cards", "Picture cards in the year.", "n", "52");
    QCommandLineOption sizeOption("size", "Window size.", "WxH", "1280x900");
    QCommandLineOption shotOption("screenshot", "With --child: save a picture of the window at the end.", "file");
    QCommandLineOption folderOption("folder",
                                    "Storage folder to use; seeded when it holds no year yet, used as it is otherwise "
                                    "(saves the seeding on repeated runs).",
                                    "path");
    parser.addOptions({childOption, pairsOption, secondsOption, settleOption, cardsOption, sizeOption, shotOption,
                       folderOption});
    parser.process(app);
    QTextStream out(stdout);

    QTemporaryDir temporary;
    const QString root = parser.isSet(folderOption) ? parser.value(folderOption) : temporary.path();
    const bool seeded = parser.isSet(folderOption) && QDir(root).exists(QStringLiteral("Bench Year"));
    if (!seeded && (root.isEmpty() || !QDir().mkpath(root) || !seedYear(root, parser.value(cardsOption).toInt(), out)))
        return 1;
    out.flush();
    const int settleMs = int(parser.value(settleOption).toDouble() * 1000);
    const int measureMs = int(parser.value(secondsOption).toDouble() * 1000);
    if (parser.isSet(childOption))
        return measureOnce(app, root, parser.value(sizeOption), settleMs, measureMs, parser.value(shotOption));

    const QStringList childArguments{QStringLiteral("--child"),  QStringLiteral("--folder"),
                                     root,                       QStringLiteral("--size"),
                                     parser.value(sizeOption),   QStringLiteral("--settle"),
                                     parser.value(settleOption), QStringLiteral("--seconds"),
                                     parser.value(secondsOption)};
    const QString configHome = temporary.filePath(QStringLiteral("config"));
    const int pairs = std::max(1, parser.value(pairsOption).toInt());
    QList<double> differences, programDifferences, withDecorations, bare, serverShare;
    bool serverMeasured = true;
    for (int i = 0; i < pairs; ++i) {
        // Alternate which of the two goes first.
        const bool onFirst = i % 2 == 0;
        std::optional<Measurement> on, off;
        for (const bool decorations : {onFirst, !onFirst}) {
            (decorations ? on : off) = runChild(childArguments, decorations, configHome);
            if (!(decorations ? on : off)) {
                std::fprintf(stderr, "A measurement failed.\n");
                return 1;
            }
        }
        serverMeasured = serverMeasured && on->server >= 0 && off->server >= 0;
        differences.append(on->total() - off->total());
        programDifferences.append(on->program - off->program);
        withDecorations.append(on->total());
        bare.append(off->total());
        serverShare.append(on->server - off->server);
        std::printf("pair %d: decorations %.2f%% (program %.2f%%, X server %.2f%%, %.1f repaints/s, %.2f Mpx/s), "
                    "bare %.2f%% (program %.2f%%, X server %.2f%%): difference %.2f%%\n",
                    i + 1, on->total(), on->program, on->server, on->paints, on->pixels, off->total(), off->program,
                    off->server, differences.constLast());
        std::fflush(stdout);
    }
    std::printf("median: decorations %.2f%%, bare %.2f%%; difference %.2f%% (program %.2f%%, X server %.2f%%)%s\n",
                median(withDecorations), median(bare), median(differences), median(programDifferences),
                median(serverShare), serverMeasured ? "" : " (X server not measured)");
    std::printf("RESULT\tidle decorations, %% of a core\t%.2f%%\t<=3%%\tdecorations on minus off, program + X "
                "server, %s\n",
                median(differences), qPrintable(parser.value(sizeOption)));
    return 0;
}
