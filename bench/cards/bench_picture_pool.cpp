// What the picture cache's own pool buys: the time from asking for the front
// card's picture to its display copy back on the main thread, while the
// program's work pool (workPool()) is kept busy, with the decode on the cache's
// private pool (CardPictureCache, as the program does it) against the same
// decode through PoolTask::run on the work pool (the program's normal way).
//
//   bench_picture_pool [--rounds 9] [--busy 0,4,16] [--picture-mb 3] [--photo 4000x3000]
//   QT_QPA_PLATFORM=offscreen build/bench/cards/bench_picture_pool
//
// The work pool is kept busy by --busy jobs queued on it just before the front
// picture is asked for, each the display decode of another card's picture
// through PoolTask::run (the work the pictures would bring to that pool, or
// the size of a pull's decodes and checks). Each round measures every busy
// level with the private pool and with the work pool, alternating which goes
// first, and waits for the work pool to be empty between the two. The report
// gives the median of the paired ratios private pool / work pool: below 1x the
// private pool is quicker.

#include "CardPicture.h"
#include "CardPictureCache.h"
#include "Log.h"
#include "PoolTask.h"
#include "PostcardFileView.h"

#include "BenchPhotos.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QEventLoop>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>
#include <cstdio>
#include <functional>
#include <optional>

using namespace BenchPhotos;

namespace {

// The event loop run by runUntil, which the measures' callbacks wake.
QEventLoop *running = nullptr;

void wake()
{
    if (running)
        running->quit();
}

// Runs the event loop (asleep until an event comes, as the program's does)
// until `done` holds after a wake(), or for at most `timeoutMs`.
bool runUntil(const std::function<bool()> &done, int timeoutMs)
{
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    limit.start(timeoutMs);
    running = &loop;
    while (!done() && !timedOut)
        loop.exec();
    running = nullptr;
    return done();
}

} // namespace

int main(int argc, char *argv[])
{
    installPlenwickLogHandler(); // the program's log lines, as its launch installs the handler
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption roundsOption("rounds", "Rounds (each pairs every busy level once).", "n", "9");
    QCommandLineOption busyOption("busy", "Jobs queued on the work pool, one level or several.", "n,...", "0,4,16");
    parser.addOptions({roundsOption, busyOption});
    PhotoOptions photo;
    photo.add(parser);
    parser.process(app);
    photo.read(parser);
    const auto [pictureMb, photoWidth, photoHeight] = std::tuple(photo.pictureMb, photo.photoWidth, photo.photoHeight);
    const int rounds = std::max(1, parser.value(roundsOption).toInt());
    QList<int> levels;
    for (const QString &level : parser.value(busyOption).split(QLatin1Char(',')))
        levels.append(std::clamp(level.toInt(), 0, 256));

    constexpr int photoCount = 6;
    const QList<QByteArray> photos = makePhotos(photoCount, photoWidth, photoHeight, pictureMb);
    // Every picture asked for is a distinct card's (its own text, its own key).
    int made = 0;
    auto nextPicture = [&] { return distinctCopy(photos.at(made % photoCount), made++).toBase64(); };
    const QSize cover = PostcardFileView::pictureCoverSize(1.0);
    std::printf("Decoded at %dx%d; the work pool has %d threads, the picture pool at most 2\n\n", cover.width(),
                cover.height(), workPool().maxThreadCount());
    std::fflush(stdout);

    QObject context;
    CardPictureCache cache;
    int busyDone = 0;
    // The work pool's load: `count` display decodes of other cards' pictures.
    auto keepWorkPoolBusy = [&](const QList<QByteArray> &texts) {
        for (const QByteArray &text : texts)
            PoolTask::run(
                &context, [text, cover] { return CardPicture::decodeBase64ForDisplay(text, cover); },
                [&](std::optional<QImage>) {
                    ++busyDone;
                    wake();
                });
    };
    auto settle = [&](qsizetype busy) {
        return runUntil([&] { return busyDone == busy; }, 120000) && workPool().waitForDone(120000);
    };

    // One measure: ms from asking for `front` to its display copy on the main thread.
    auto onPicturePool = [&](const QByteArray &front, const QList<QByteArray> &busy) -> std::optional<double> {
        const CardPictureCache::Key key = CardPictureCache::keyFor(front, cover);
        busyDone = 0;
        qint64 ready = -1;
        const QMetaObject::Connection connection =
            QObject::connect(&cache, &CardPictureCache::pictureReady, &context, [&](const QByteArray &readyKey) {
                if (readyKey == key) {
                    ready = nowNs();
                    wake();
                }
            });
        keepWorkPoolBusy(busy);
        const qint64 asked = nowNs();
        const bool cached = !cache.picture(key, front, cover, QUuid::createUuid()).isNull();
        const bool came = !cached && runUntil([&] { return ready >= 0; }, 120000);
        QObject::disconnect(connection);
        // The copy is let go, so that nothing is kept from one measure to the next.
        cache.setCapacityBytes(0);
        cache.setCapacityBytes(CardPictureCache::defaultCapacityBytes);
        if (!settle(busy.size()) || !came)
            return std::nullopt;
        return double(ready - asked) / 1e6;
    };
    auto onWorkPool = [&](const QByteArray &front, const QList<QByteArray> &busy) -> std::optional<double> {
        busyDone = 0;
        qint64 ready = -1;
        bool decoded = false;
        keepWorkPoolBusy(busy);
        const qint64 asked = nowNs();
        PoolTask::run(
            &context, [front, cover] { return CardPicture::decodeBase64ForDisplay(front, cover); },
            [&](std::optional<QImage> image) {
                ready = nowNs();
                decoded = image && !image->isNull();
                wake();
            });
        const bool came = runUntil([&] { return ready >= 0; }, 120000);
        if (!settle(busy.size()) || !came || !decoded)
            return std::nullopt;
        return double(ready - asked) / 1e6;
    };

    QList<QList<double>> privateMs(levels.size()), workMs(levels.size()), ratios(levels.size());
    for (int round = 0; round < rounds; ++round) {
        for (int l = 0; l < levels.size(); ++l) {
            const QByteArray front = nextPicture();
            QList<QByteArray> busy;
            for (int i = 0; i < levels[l]; ++i)
                busy.append(nextPicture());
            std::optional<double> mine, peer;
            if (round % 2 == 0) {
                mine = onPicturePool(front, busy);
                peer = onWorkPool(front, busy);
            } else {
                peer = onWorkPool(front, busy);
                mine = onPicturePool(front, busy);
            }
            if (!mine || !peer) {
                std::printf("round %d: a picture did not come.\n", round + 1);
                return 1;
            }
            privateMs[l].append(*mine);
            workMs[l].append(*peer);
            ratios[l].append(*mine / *peer);
            std::printf("round %2d, %2d jobs on the work pool: front picture %.1f ms on the picture pool, %.1f ms "
                        "on the work pool (ratio %.2f)\n",
                        round + 1, levels[l], *mine, *peer, *mine / *peer);
            std::fflush(stdout);
        }
    }

    std::printf("\n");
    for (int l = 0; l < levels.size(); ++l) {
        std::printf("%d jobs on the work pool: front picture median %.1f ms on the picture pool, %.1f ms on the "
                    "work pool; median of paired ratios %.2f (%.2f-%.2f)\n",
                    levels[l], median(privateMs[l]), median(workMs[l]), median(ratios[l]),
                    *std::min_element(ratios[l].cbegin(), ratios[l].cend()),
                    *std::max_element(ratios[l].cbegin(), ratios[l].cend()));
    }
    // The most loaded level decides whether the pool is worth keeping.
    const int busiest = int(std::max_element(levels.cbegin(), levels.cend()) - levels.cbegin());
    for (int l = 0; l < levels.size(); ++l)
        std::printf("RESULT\tpicture pool: front picture, %d jobs on the work pool\t%.2fx\t%s\tasked to handed back "
                    "on the main thread, on the picture pool / the same decode through PoolTask::run on the work "
                    "pool (%.1f MB JPEG, %dx%d)\n",
                    levels[l], median(ratios[l]), l == busiest && levels[l] > 0 ? "<1x to keep it" : "none set",
                    pictureMb, photoWidth, photoHeight);
    return 0;
}
