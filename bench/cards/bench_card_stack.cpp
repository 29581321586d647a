// A year of 52 cards, each with a 12-megapixel JPEG picture, in the real window.
//
//   bench_card_stack [--cards N] [--megapixels M] [--steps S] [--screenshot file.png]
//
// Reports the card files' total size, the resident memory once every picture is
// on show (and its peak), and the render time of every frame of S card steps
// (each frame rendered offscreen into an image the size of the window).

#include "CardPictureCache.h"
#include "ContentSceneView.h"
#include "ContentView.h"
#include "FileSystemDataManager.h"
#include "Log.h"
#include "MainWindow.h"
#include "NamedChild.h"
#include "SpringAnimator.h"
#include "StoreCoding.h"
#include "VerticalCardStack.h"
#include "ZazevEdu.h"

#include <QApplication>
#include <QBuffer>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// A photo-like picture: a colour gradient, shapes and fine noise (so the JPEG is
// about as large as a camera's).
QByteArray photo(int width, int height, int seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, QColor::fromHsv((seed * 37) % 360, 120, 230));
    gradient.setColorAt(1, QColor::fromHsv((seed * 37 + 140) % 360, 160, 120));
    painter.fillRect(image.rect(), gradient);
    QRandomGenerator random(quint32(seed) + 1);
    for (int i = 0; i < 40; ++i) {
        painter.setBrush(QColor::fromHsv(random.bounded(360), 150, 200, 160));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(random.bounded(width), random.bounded(height)), random.bounded(width / 6),
                            random.bounded(height / 6));
    }
    painter.end();
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int n = int(random.bounded(24)) - 12;
            const QRgb p = row[x];
            row[x] = qRgb(std::clamp(qRed(p) + n, 0, 255), std::clamp(qGreen(p) + n, 0, 255),
                          std::clamp(qBlue(p) + n, 0, 255));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(80);
    writer.write(image);
    return bytes;
}

double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(std::min<qsizetype>(values.size() - 1, qsizetype(p * double(values.size() - 1) + 0.5)));
}

} // namespace

int main(int argc, char *argv[])
{
    installPlenwickLogHandler(); // the program's log lines, as its launch installs the handler
    // As the program's main() does.
    CardPictureCache::keepLargeBuffersMapped();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);

    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption cardsOption("cards", "Number of cards.", "n", "52");
    QCommandLineOption megapixelsOption("megapixels", "Picture size in megapixels.", "m", "12");
    QCommandLineOption stepsOption("steps", "Card steps to time.", "s", "12");
    QCommandLineOption screenshotOption("screenshot", "Save the window after loading.", "file");
    parser.addOptions({cardsOption, megapixelsOption, stepsOption, screenshotOption});
    parser.process(app);
    const int cardCount = std::clamp(parser.value(cardsOption).toInt(), 1, 52);
    const double megapixels = parser.value(megapixelsOption).toDouble();
    const int steps = parser.value(stepsOption).toInt();

    // The storage folder: one year with its cards written straight to disk.
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/Deck");
    QDir().mkpath(folder);
    {
        QFile metadata(folder + QStringLiteral("/.timeline_metadata.json"));
        metadata.open(QIODevice::WriteOnly);
        metadata.write(StoreCoding::encodeMetadata({QUuid::createUuid(), 0, 2025, QStringLiteral("en")}));
    }
    const int width = int(std::sqrt(megapixels * 1e6 * 4.0 / 3.0));
    const int height = width * 3 / 4;
    std::printf("Writing %d cards with %dx%d pictures...\n", cardCount, width, height);
    std::fflush(stdout);
    qint64 filesBytes = 0;
    for (int i = 0; i < cardCount; ++i) {
        const QDateTime date = QDateTime(QDate(2025, 1, 6).addDays(7 * i), QTime(10, 0), QTimeZone::utc());
        CardFileContent card{QUuid::createUuid(), date,
                             QStringLiteral("Week %1. A walk by the river, coffee with friends and a long, quiet "
                                            "evening reading by the window.")
                                 .arg(i + 1),
                             photo(width, height, i).toBase64()};
        const QByteArray json = StoreCoding::encodeCard(card).value();
        QFile file(folder + QStringLiteral("/2025_%1.week").arg(i + 2));
        file.open(QIODevice::WriteOnly);
        file.write(json);
        filesBytes += json.size();
    }

    FileSystemDataManager::Options options;
    options.rootDirectory = dir.path();
    QElapsedTimer loadClock;
    loadClock.start();
    ZazevEdu plenwick(options);
    plenwick.show();
    MainWindow *window = PlenwickTest::topLevel<MainWindow>();
    window->resize(850, 750);
    ContentView *content = window->contentView();
    VerticalCardStack *stack = content->cardStack();
    if (!QTest::qWaitFor([&] { return stack->count() == cardCount; }, 120000)) {
        std::printf("The cards did not load.\n");
        return 1;
    }
    (void)QTest::qWaitFor([&] { return stack->pictureCache()->pendingCount() == 0; }, 120000);
    QTest::qWait(300);
    const double loadSeconds = double(loadClock.elapsed()) / 1000.0;

    const qint64 rssKb = statusKb("VmRSS:");
    const qint64 peakKb = statusKb("VmHWM:");
    const double filesMb = double(filesBytes) / (1024.0 * 1024.0);
    std::printf("\nCard files: %d, %.1f MB in total\n", cardCount, filesMb);
    std::printf("Shown and decoded in %.1f s; display copies cached: %.1f MB\n", loadSeconds,
                double(stack->pictureCache()->cachedBytes()) / (1024.0 * 1024.0));
    std::printf("Resident memory: %.1f MB (peak %.1f MB); allowed: files + 200 MB = %.1f MB -> %s\n",
                double(rssKb) / 1024.0, double(peakKb) / 1024.0, filesMb + 200.0,
                double(rssKb) / 1024.0 <= filesMb + 200.0 ? "within" : "OVER");

    if (parser.isSet(screenshotOption))
        window->grab().save(parser.value(screenshotOption));

    // Card steps: every frame rendered offscreen, the springs advanced by 1/60 s.
    ContentSceneView *view = content->sceneView();
    SpringAnimator *animator = stack->animator();
    // The cards fan out as they appear; the steps begin once they rest.
    (void)QTest::qWaitFor([&] { return !animator->isRunning(); }, 10000);
    animator->setTimerDriven(false);
    QImage frame(view->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    QList<double> frameMs;
    QList<double> firstFrameMs;
    auto render = [&] {
        QElapsedTimer clock;
        clock.start();
        QPainter painter(&frame);
        view->viewport()->render(&painter);
        painter.end();
        return double(clock.nsecsElapsed()) / 1e6;
    };
    render();
    {
        // What a frame costs without the cards (the sky, and the decorations when on),
        // and with the cards at rest.
        stack->setVisible(false);
        QList<double> empty;
        for (int i = 0; i < 30; ++i)
            empty.append(render());
        stack->setVisible(true);
        QList<double> resting;
        for (int i = 0; i < 30; ++i)
            resting.append(render());
        std::printf("\nFrame without the cards: median %.2f ms; with the cards at rest: median %.2f ms\n",
                    percentile(empty, 0.5), percentile(resting, 0.5));
    }
    for (int step = 0; step < steps; ++step) {
        // The pause between two steps (at least the scroll cooldown) lets the
        // faces next to the front be painted ahead, as in the running program.
        QTest::qWait(300);
        const int target = step < steps / 2 ? content->currentIndex() + 1 : content->currentIndex() - 1;
        content->setCurrentIndex(std::clamp(target, 0, cardCount - 1));
        bool first = true;
        for (int f = 0; f < 240 && animator->isRunning(); ++f) {
            animator->advance(1.0 / 60.0);
            const double ms = render();
            (first ? firstFrameMs : frameMs).append(ms);
            if (qEnvironmentVariableIsSet("BENCH_VERBOSE") && ms > 6.0)
                std::printf("  step %d frame %d: %.2f ms\n", step, f, ms);
            first = false;
        }
    }
    const QList<double> all = frameMs + firstFrameMs;
    std::printf("\nCard steps: %d, frames: %lld (window content %dx%d)\n", steps, qlonglong(all.size()), frame.width(),
                frame.height());
    const auto over = std::count_if(all.cbegin(), all.cend(), [](double ms) { return ms > 8.0; });
    std::printf("Frame render time: median %.2f ms, 95th percentile %.2f ms, 99th percentile %.2f ms, max %.2f ms\n",
                percentile(all, 0.5), percentile(all, 0.95), percentile(all, 0.99), percentile(all, 1.0));
    std::printf("Frames over 8.0 ms: %lld of %lld\n", qlonglong(over), qlonglong(all.size()));
    std::printf("First frame of each step: median %.2f ms, max %.2f ms\n", percentile(firstFrameMs, 0.5),
                percentile(firstFrameMs, 1.0));
    std::printf("Budget: half a 60 Hz frame, 8.0 ms -> %s\n", percentile(all, 1.0) <= 8.0 ? "within" : "OVER");

    // Every card brought to the front once, and back: the pictures near the front
    // are decoded as it moves and the others let go.
    animator->setTimerDriven(true);
    for (int index = 0; index < cardCount; ++index) {
        content->setCurrentIndex(index);
        QTest::qWait(40);
    }
    (void)QTest::qWaitFor([&] { return !animator->isRunning() && stack->pictureCache()->pendingCount() == 0; }, 20000);
    QTest::qWait(300);
    const qint64 afterKb = statusKb("VmRSS:");
    std::printf(
        "\nAfter every card was in front: resident %.1f MB (peak %.1f MB), display copies cached %.1f MB -> %s\n",
        double(afterKb) / 1024.0, double(statusKb("VmHWM:")) / 1024.0,
        double(stack->pictureCache()->cachedBytes()) / (1024.0 * 1024.0),
        double(afterKb) / 1024.0 <= filesMb + 200.0 ? "within" : "OVER");
    return 0;
}
