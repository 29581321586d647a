// Measures how much processor time the open, idle main window takes: a year of
// picture cards in a fresh storage folder, the window shown at a fixed size,
// a settling time, then the CPU time over the measuring period of the process
// and of the X server that draws its frames (under X11: the server whose lock
// file names the display's number, as Xvfb and Xorg write it), and the sum.

#include "CardPictureCache.h"
#include "Decorations.h"
#include "FileSystemDataManager.h"
#include "MainWindow.h"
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
#include <QRandomGenerator>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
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

} // namespace

int main(int argc, char **argv)
{
    // As the program's main() does.
    CardPictureCache::keepLargeBuffersMapped();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("PlenwickBench"));
    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption secondsOption("seconds", "Measuring period.", "s", "30");
    QCommandLineOption settleOption("settle", "Time to settle before measuring.", "s", "8");
    QCommandLineOption cardsOption("cards", "Picture cards in the year.", "n", "52");
    QCommandLineOption sizeOption("size", "Window size.", "WxH", "1280x900");
    QCommandLineOption shotOption("screenshot", "Save a picture of the window at the end.", "file");
    QCommandLineOption folderOption("folder",
                                    "Storage folder to use; seeded when it holds no year yet, used as it is otherwise "
                                    "(saves the seeding on repeated runs).",
                                    "path");
    parser.addOptions({secondsOption, settleOption, cardsOption, sizeOption, shotOption, folderOption});
    parser.process(app);
    QTextStream out(stdout);

    QTemporaryDir temporary;
    const QString root = parser.isSet(folderOption) ? parser.value(folderOption) : temporary.path();
    const bool seeded = parser.isSet(folderOption) && QDir(root).exists(QStringLiteral("Bench Year"));
    if (!seeded && (root.isEmpty() || !QDir().mkpath(root) || !seedYear(root, parser.value(cardsOption).toInt(), out)))
        return 1;

    FileSystemDataManager::Options options;
    options.rootDirectory = root;
    ZazevEdu plenwick(options);
    const QStringList size = parser.value(sizeOption).split('x');
    plenwick.show();
    QWidget *window = plenwick.window();
    window->resize(size.value(0).toInt(), size.value(1).toInt());

    PaintCounter counter;
    for (QGraphicsView *view : window->findChildren<QGraphicsView *>())
        view->viewport()->installEventFilter(&counter);
    const int settleMs = int(parser.value(settleOption).toDouble() * 1000);
    const int measureMs = int(parser.value(secondsOption).toDouble() * 1000);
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
            const auto percent = [seconds](double cpuSeconds) {
                return QString::number(100.0 * cpuSeconds / seconds, 'f', 2) + QStringLiteral("%");
            };
            out << "decorations " << (Decorations::enabled() ? "on" : "off") << ", window " << window->width() << "x"
                << window->height() << ", " << plenwick.fileDataManager()->selectedTimelineCards().size()
                << " cards shown: " << percent(cpu) << " of one core over " << QString::number(seconds, 'f', 1)
                << " s (" << QString::number(cpu * 1000, 'f', 0) << " ms CPU)\n";
            if (serverAtStart >= 0 && serverEnd >= 0) {
                const double serverCpu = serverEnd - serverAtStart;
                out << "X server (pid " << server << "): " << percent(serverCpu) << " ("
                    << QString::number(serverCpu * 1000, 'f', 0)
                    << " ms CPU); program and X server together: " << percent(cpu + serverCpu) << " of one core\n";
            } else {
                out << "X server: not measured (platform " << QGuiApplication::platformName() << ")\n";
            }
            out << "scene repaints: " << QString::number(counter.paints / seconds, 'f', 1) << " a second, "
                << QString::number(counter.pixels / seconds / 1e6, 'f', 2) << " million pixels a second\n";
            out.flush();
            if (parser.isSet(shotOption))
                window->grab().save(parser.value(shotOption));
            QApplication::quit();
        });
    });
    return app.exec();
}
