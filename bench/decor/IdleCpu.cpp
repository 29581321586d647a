// Measures how much processor time the open, idle main window takes: a year of
// picture cards in a fresh storage folder, the window shown at a fixed size,
// a settling time, then the process's CPU time over the measuring period.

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
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRandomGenerator>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <sys/resource.h>

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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

    const int settleMs = int(parser.value(settleOption).toDouble() * 1000);
    const int measureMs = int(parser.value(secondsOption).toDouble() * 1000);
    double cpuAtStart = 0;
    QElapsedTimer wall;
    QTimer::singleShot(settleMs, [&] {
        cpuAtStart = cpuSeconds();
        wall.start();
        QTimer::singleShot(measureMs, [&] {
            const double cpu = cpuSeconds() - cpuAtStart;
            const double seconds = wall.nsecsElapsed() / 1e9;
            out << "decorations " << (Decorations::enabled() ? "on" : "off") << ", window " << window->width() << "x"
                << window->height() << ", " << plenwick.fileDataManager()->selectedTimelineCards().size()
                << " cards shown: " << QString::number(100.0 * cpu / seconds, 'f', 2) << "% of one core over "
                << QString::number(seconds, 'f', 1) << " s (" << QString::number(cpu * 1000, 'f', 0) << " ms CPU)\n";
            out.flush();
            if (parser.isSet(shotOption))
                window->grab().save(parser.value(shotOption));
            QApplication::quit();
        });
    });
    return app.exec();
}
