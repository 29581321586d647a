// Switching years as it feels: a click on another year's tab in the real window
// (the wide layout), with years of 52 cards that each hold a photo of a real
// camera's size: 4000 x 3000 (12 MP) of photo-like content (sky, ground, soft
// shapes, sensor grain), its JPEG quality chosen to land near --picture-mb
// (3 MB by default).
//
//   bench_year_switch [--years 4] [--cards 52] [--rounds 12] [--picture-mb 3] [--photo 4000x3000]
//                     [--size 1280x900] [--back]
//   xvfb-run -a -s "-screen 0 1280x900x24" build/bench/cards/bench_year_switch
//
// Every round first does the floor: it reads the file of the front card (its
// newest) of the year to be measured, decodes that card's picture at the size
// it is shown and draws it into a face of that size, as the program must. Then
// it clicks that year's tab and measures, from just before the click:
//   - the first paint of the clicked tab after the click, and whether it shows
//     the tab highlighted;
//   - the first frame of the cards that shows the new year's front card with
//     its picture;
//   - the longest single turn of the event loop (one event handled) from the
//     click until the whole year is shown (no card held back for its faces to be
//     painted) and its visible pictures decoded: the longest the window could
//     not paint a frame. With --verbose every long turn also tells how the
//     number of cards changed in it and how many card faces were painted anew.
// With --back a round goes from a year A to the next year B and back: B's tab
// is clicked, and once B's front card is painted and the store has read a few
// more of B's cards (B is still loading), A's tab is clicked and the switch
// back to A is what is measured.
// The pictures' display copies are let go before every measured switch, so it
// decodes its front card's picture as on a first visit of the year. The report
// gives the median of the paired ratios of front card to floor.

#include "CardNotesFace.h"
#include "CardPicture.h"
#include "CardPictureCache.h"
#include "CardPictureFace.h"
#include "ContentSceneView.h"
#include "ContentView.h"
#include "FileSystemDataManager.h"
#include "FileTimelineTabView.h"
#include "Log.h"
#include "MainWindow.h"
#include "NamedChild.h"
#include "PostcardFileView.h"
#include "SpringAnimator.h"
#include "StoreCoding.h"
#include "TopBarView.h"
#include "VerticalCardStack.h"
#include "YearTabStrip.h"
#include "ZazevEdu.h"

#include "BenchPhotos.h"

#include <QApplication>
#include <QBuffer>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPointer>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace {

using namespace BenchPhotos;

// Watches paints and the length of every turn of the event loop.
class WatchingApplication : public QApplication
{
public:
    using QApplication::QApplication;

    struct PaintWatch
    {
        QPointer<QWidget> widget;
        std::function<bool()> shows; // asked as the paint starts
        std::function<void(bool)> painted;
    };

    // The receiver's class, its event's type and the turn's length (the
    // receiver itself may be gone: a deferred delete is a turn too).
    std::function<void(const char *, QEvent::Type, qint64)> onLongTurn;
    qint64 longTurnNs = 16000000;
    // Called as every turn starts (before onLongTurn of that turn).
    std::function<void()> beforeTurn;

    // Runs the event loop as the program does (asleep until an event comes)
    // until `done` holds after a turn, or `timeoutMs` has passed. QTest::qWaitFor
    // would not do: it handles the events waiting and then sleeps 10 ms, which
    // holds up every event that comes meanwhile.
    bool waitUntil(const std::function<bool()> &done, int timeoutMs)
    {
        if (done())
            return true;
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        limit.start(timeoutMs);
        m_afterTurn = [&] {
            if (done())
                loop.quit();
        };
        loop.exec();
        m_afterTurn = nullptr;
        return done();
    }

    void watchPaints(QList<PaintWatch> watches) { m_watches = std::move(watches); }
    void clearWatches() { m_watches.clear(); }
    void resetLongestTurn() { m_longestNs = 0; }
    qint64 longestTurnNs() const { return m_longestNs; }

    bool notify(QObject *receiver, QEvent *event) override
    {
        const bool outermost = m_depth == 0;
        const qint64 start = outermost ? nowNs() : 0;
        const char *className = outermost ? receiver->metaObject()->className() : nullptr;
        const QEvent::Type type = event->type();
        if (outermost && beforeTurn)
            beforeTurn();
        ++m_depth;
        QList<std::pair<int, bool>> seen;
        if (event->type() == QEvent::Paint) {
            for (int i = 0; i < m_watches.size(); ++i)
                if (m_watches[i].widget == receiver)
                    seen.append({i, m_watches[i].shows()});
        }
        const bool result = QApplication::notify(receiver, event);
        for (const auto &[i, shows] : seen)
            if (i < m_watches.size())
                m_watches[i].painted(shows);
        --m_depth;
        if (outermost) {
            const qint64 took = nowNs() - start;
            m_longestNs = std::max(m_longestNs, took);
            if (onLongTurn && took > longTurnNs)
                onLongTurn(className, type, took);
            if (m_afterTurn)
                m_afterTurn();
        }
        return result;
    }

private:
    QList<PaintWatch> m_watches;
    std::function<void()> m_afterTurn;
    int m_depth = 0;
    qint64 m_longestNs = 0;
};

struct Year
{
    QString folder;
    QString frontCardFile; // its newest card
};

} // namespace

int main(int argc, char *argv[])
{
    installPlenwickLogHandler(); // the program's log lines, as its launch installs the handler
    WatchingApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("PlenwickBench"));
    QStandardPaths::setTestModeEnabled(true);

    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption yearsOption("years", "Number of years.", "n", "4");
    QCommandLineOption cardsOption("cards", "Cards in every year.", "n", "52");
    QCommandLineOption roundsOption("rounds", "Year switches to measure.", "n", "12");
    QCommandLineOption sizeOption("size", "Window size.", "WxH", "1280x900");
    QCommandLineOption backOption("back", "Measure the switch back to a year left while the next one loads.");
    QCommandLineOption verboseOption("verbose", "Show the moments of every switch.");
    QCommandLineOption longTurnOption("long-turn", "With --verbose: show every turn longer than this.", "ms", "16");
    parser.addOptions(
        {yearsOption, cardsOption, roundsOption, sizeOption, backOption, verboseOption, longTurnOption});
    PhotoOptions photo;
    photo.add(parser);
    parser.process(app);
    photo.read(parser);
    const auto [pictureMb, photoWidth, photoHeight] = std::tuple(photo.pictureMb, photo.photoWidth, photo.photoHeight);
    const int yearCount = std::clamp(parser.value(yearsOption).toInt(), 2, 50);
    const int cardCount = std::clamp(parser.value(cardsOption).toInt(), 1, 52);
    const int rounds = std::max(1, parser.value(roundsOption).toInt());
    const bool back = parser.isSet(backOption);
    const QStringList size = parser.value(sizeOption).split(QLatin1Char('x'));

    // The pictures: a few photos, each card a distinct copy of one of them.
    constexpr int photoCount = 6;
    QList<QByteArray> photos = makePhotos(photoCount, photoWidth, photoHeight, pictureMb);

    // The storage folder: the years with their cards written straight to disk.
    QTemporaryDir dir;
    std::printf("Writing %d years of %d cards...\n", yearCount, cardCount);
    std::fflush(stdout);
    QList<Year> years;
    qint64 totalBytes = 0;
    for (int y = 0; y < yearCount; ++y) {
        const int calendarYear = 2025 - y;
        Year year{dir.path() + QStringLiteral("/Year %1").arg(calendarYear), {}};
        QDir().mkpath(year.folder);
        QFile metadata(year.folder + QStringLiteral("/.timeline_metadata.json"));
        metadata.open(QIODevice::WriteOnly);
        metadata.write(
            StoreCoding::encodeMetadata({QUuid::createUuid(), qint32(y), calendarYear, QStringLiteral("en")}));
        for (int i = 0; i < cardCount; ++i) {
            const QDateTime date = QDateTime(QDate(calendarYear, 1, 10).addDays(7 * i), QTime(10, 0), QTimeZone::utc());
            const int number = y * 100 + i;
            const CardFileContent card{QUuid::createUuid(), date,
                                       QStringLiteral("Week %1 of %2.").arg(i + 1).arg(calendarYear),
                                       distinctCopy(photos.at((y * 7 + i) % photoCount), number).toBase64()};
            const QByteArray json = StoreCoding::encodeCard(card).value();
            const QString path =
                year.folder + QStringLiteral("/%1_%2.week").arg(calendarYear).arg(i + 2, 2, 10, QLatin1Char('0'));
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(json);
            totalBytes += json.size();
            year.frontCardFile = path; // the last written is the newest
        }
        years.append(year);
    }
    photos.clear();
    std::printf("Card files: %.1f MB in all, %.2f MB each\n", double(totalBytes) / (1 << 20),
                double(totalBytes) / (1 << 20) / (yearCount * cardCount));

    FileSystemDataManager::Options options;
    options.rootDirectory = dir.path();
    ZazevEdu plenwick(options);
    MainWindow *window = PlenwickTest::topLevel<MainWindow>();
    window->resize(size.value(0).toInt(), size.value(1).toInt());
    plenwick.show();
    if (!QTest::qWaitForWindowExposed(window)) {
        std::printf("The window was not shown.\n");
        return 1;
    }
    ContentView *content = window->contentView();
    VerticalCardStack *stack = content->cardStack();
    FileSystemDataManager *store = plenwick.fileDataManager();
    if (!content->topBar()->isWide()) {
        std::printf("The window is not wide enough for the year tabs.\n");
        return 1;
    }
    auto settled = [&] {
        return content->contentState() == ContentView::ContentState::Cards && !store->isLoadingCards()
            && stack->count() == cardCount && stack->pictureCache()->pendingCount() == 0
            && !stack->animator()->isRunning() && !stack->hasCardsHeldBack();
    };
    if (!QTest::qWaitFor(settled, 60000)) {
        std::printf("The first year did not load.\n");
        return 1;
    }
    const QSize cover = PostcardFileView::pictureCoverSize(window->devicePixelRatioF());
    std::printf("Front picture shown at %dx%d\n\n", cover.width(), cover.height());

    // With --verbose: the moments of a switch, in ms after the click.
    const bool verbose = parser.isSet(verboseOption);
    qint64 clickStart = 0;
    auto moment = [&](const QString &what) {
        if (verbose && clickStart > 0)
            std::printf("    %7.1f ms  %s\n", double(nowNs() - clickStart) / 1e6, qPrintable(what));
    };
    // What a turn changed in the stack: its number of cards, and the card
    // faces that got a painted image (the faces painted for the first time).
    auto paintedFaces = [&] {
        int painted = 0;
        for (int i = 0; i < stack->count(); ++i) {
            const PostcardFileView *view = stack->cardView(i);
            painted += int(view->notesFace()->hasCache()) + int(view->pictureFace()->hasCache());
        }
        return painted;
    };
    int cardsBeforeTurn = 0;
    int paintedBeforeTurn = 0;
    if (verbose) {
        app.longTurnNs = qint64(parser.value(longTurnOption).toDouble() * 1e6);
        app.beforeTurn = [&] {
            if (clickStart > 0) {
                cardsBeforeTurn = stack->count();
                paintedBeforeTurn = paintedFaces();
            }
        };
        app.onLongTurn = [&](const char *className, QEvent::Type type, qint64 took) {
            moment(QStringLiteral("a turn of %1 ms: event %2 to a %3; cards %4 -> %5, faces painted anew %6")
                       .arg(double(took) / 1e6, 0, 'f', 1)
                       .arg(int(type))
                       .arg(QString::fromLatin1(className))
                       .arg(cardsBeforeTurn)
                       .arg(stack->count())
                       .arg(std::max(0, paintedFaces() - paintedBeforeTurn)));
        };
    }
    QObject::connect(store, &FileSystemDataManager::selectedTimelineCardsChanged,
                     [&] { moment(QStringLiteral("cards published: %1").arg(store->selectedTimelineCards().size())); });
    QObject::connect(store, &FileSystemDataManager::isLoadingCardsChanged,
                     [&] { moment(store->isLoadingCards() ? QStringLiteral("loading") : QStringLiteral("loaded")); });
    QObject::connect(content, &ContentView::contentStateChanged,
                     [&](ContentView::ContentState state) { moment(QStringLiteral("state %1").arg(int(state))); });
    QObject::connect(stack->pictureCache(), &CardPictureCache::pictureReady,
                     [&] { moment(QStringLiteral("a picture is ready")); });

    // One click on a year's tab, watched until `until` holds: the clicked
    // tab's first paint (and whether it showed the tab highlighted), the first
    // frame that shows the card `frontId` in front with its picture, and the
    // longest turn of the event loop meanwhile, in ms after the click.
    struct Switch
    {
        bool done = false;
        double tabMs = -1;
        bool tabHighlighted = false;
        double frontMs = -1;
        double longestTurnMs = 0;
    };
    auto switchTo = [&](const FileTimeline &target, const QUuid &frontId, const std::function<bool(bool)> &until) {
        FileTimelineTabView *tab = content->topBar()->tabStrip()->tab(target.id);
        content->topBar()->tabStrip()->ensureWidgetVisible(tab);
        qint64 tabPainted = -1;
        bool tabActiveAtFirstPaint = false;
        qint64 frontPainted = -1;
        app.watchPaints({
            {tab, [tab] { return tab->isActive(); },
             [&](bool active) {
                 if (tabPainted < 0) {
                     tabPainted = nowNs();
                     tabActiveAtFirstPaint = active;
                 }
             }},
            {content->sceneView()->viewport(),
             [&] {
                 if (content->contentState() != ContentView::ContentState::Cards || !stack->isVisible())
                     return false;
                 const PostcardFileView *view = stack->cardView(stack->finalCurrentIndex());
                 return view && view->cardContent().id == frontId && view->pictureFace()->hasPicture();
             },
             [&](bool shows) {
                 if (shows && frontPainted < 0) {
                     frontPainted = nowNs();
                     moment(QStringLiteral("front card painted with its picture"));
                 }
             }},
        });
        app.resetLongestTurn();
        clickStart = nowNs();
        QTest::mouseClick(tab, Qt::LeftButton, {}, tab->capsuleRect().center());
        Switch result;
        result.done = app.waitUntil([&] { return until(frontPainted >= 0); }, 60000) && frontPainted >= 0;
        app.clearWatches();
        const qint64 clicked = std::exchange(clickStart, 0);
        result.longestTurnMs = double(app.longestTurnNs()) / 1e6;
        result.tabMs = tabPainted < 0 ? -1 : double(tabPainted - clicked) / 1e6;
        result.tabHighlighted = tabActiveAtFirstPaint;
        result.frontMs = frontPainted < 0 ? -1 : double(frontPainted - clicked) / 1e6;
        return result;
    };

    QList<double> floors, fronts, ratios, tabs, turns;
    int tabsHighlightedAtOnce = 0;
    for (int round = 0; round < rounds; ++round) {
        QTest::qWait(300);
        const QList<FileTimeline> timelines = store->timelines();
        int current = 0;
        for (int i = 0; i < timelines.size(); ++i)
            if (content->selectedYear() && timelines[i].id == content->selectedYear()->id)
                current = i;
        // The year whose switch is measured: the next one, or with --back
        // the one on show, after a visit to the next.
        const int measured = back ? current : (current + 1) % int(timelines.size());
        const FileTimeline target = timelines[measured];
        const Year &targetYear = years[measured];

        // The floor: the front card's file read, its picture decoded at
        // display size and drawn into a face of that size.
        const qint64 floorStart = nowNs();
        const std::optional<CardFileContent> front = StoreCoding::readCardFile(targetYear.frontCardFile);
        const std::optional<QImage> decoded =
            front ? CardPicture::decodeBase64ForDisplay(front->imageData.value_or(QByteArray()), cover) : std::nullopt;
        if (!decoded || decoded->isNull()) {
            std::printf("The floor could not decode the front picture.\n");
            return 1;
        }
        {
            QImage face(cover, QImage::Format_ARGB32_Premultiplied);
            face.fill(Qt::transparent);
            QPainter painter(&face);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            // Scaled to fill, as the card's face draws it.
            const QSizeF source = decoded->size();
            const double factor = std::max(cover.width() / source.width(), cover.height() / source.height());
            const QSizeF drawn = source * factor;
            painter.drawImage(QRectF((cover.width() - drawn.width()) / 2, (cover.height() - drawn.height()) / 2,
                                     drawn.width(), drawn.height()),
                              *decoded);
        }
        const double floorMs = double(nowNs() - floorStart) / 1e6;

        QString visit;
        if (back) {
            // To the next year, and back once its front card is painted and
            // the store is reading the rest of it.
            const int next = (current + 1) % int(timelines.size());
            const Year &nextYear = years[next];
            const std::optional<CardFileContent> nextFront = StoreCoding::readCardFile(nextYear.frontCardFile);
            QTest::qWait(50);
            const Switch away = switchTo(timelines[next], nextFront->id, [&](bool frontShown) {
                return frontShown && store->selectedTimelineCards().size() >= std::min(4, cardCount);
            });
            if (!away.done) {
                std::printf("round %d: the next year did not show.\n", round + 1);
                return 1;
            }
            visit = QStringLiteral(" after %1 (front card at %2 ms, %3 of its cards read when left)")
                        .arg(timelines[next].name)
                        .arg(away.frontMs, 0, 'f', 1)
                        .arg(store->selectedTimelineCards().size());
        } else {
            QTest::qWait(50);
        }

        // Every measured switch decodes its front picture as on a first visit.
        stack->pictureCache()->setCapacityBytes(0);
        stack->pictureCache()->setCapacityBytes(CardPictureCache::defaultCapacityBytes);
        const QUuid frontId = front->id;
        const Switch measuredSwitch = switchTo(target, frontId, [&](bool frontShown) {
            return frontShown && settled() && stack->cardView(0) && stack->cardView(0)->cardContent().id == frontId;
        });
        if (!measuredSwitch.done) {
            std::printf("round %d: the year did not show.\n", round + 1);
            return 1;
        }
        const double frontMs = measuredSwitch.frontMs;
        floors.append(floorMs);
        fronts.append(frontMs);
        ratios.append(frontMs / floorMs);
        tabs.append(measuredSwitch.tabMs);
        turns.append(measuredSwitch.longestTurnMs);
        tabsHighlightedAtOnce += measuredSwitch.tabHighlighted ? 1 : 0;
        std::printf("round %2d (%s%s): floor %.1f ms, front card with picture %.1f ms (ratio %.2f); tab painted "
                    "%s after %.1f ms; longest turn %.1f ms\n",
                    round + 1, qPrintable(target.name), qPrintable(visit), floorMs, frontMs, frontMs / floorMs,
                    measuredSwitch.tabHighlighted ? "highlighted" : "NOT highlighted", measuredSwitch.tabMs,
                    measuredSwitch.longestTurnMs);
        std::fflush(stdout);
    }
    std::printf("\n%d switches: the clicked tab's first paint was highlighted in %d; median %.1f ms, max %.1f ms "
                "after the click\n",
                rounds, tabsHighlightedAtOnce, median(tabs), *std::max_element(tabs.cbegin(), tabs.cend()));
    std::printf("Front card with its picture: median %.1f ms; floor (read its file, decode its picture at display "
                "size, draw it): median %.1f ms\n",
                median(fronts), median(floors));
    std::printf("Median of paired ratios (front card / floor): %.2f (goal: at most 2)\n", median(ratios));
    std::printf("Longest turn of the event loop during a switch: median %.1f ms, max %.1f ms (goal: under 16 ms)\n",
                median(turns), *std::max_element(turns.cbegin(), turns.cend()));
    std::printf("RESULT\tyear switch%s: front card vs floor\t%.2fx\t<=2x\tclick to front card with picture / read "
                "its file + decode its picture + draw it (%.1f MB JPEG, %dx%d)\n",
                back ? " back while the next loads" : "", median(ratios), pictureMb, photoWidth, photoHeight);
    if (!back)
        std::printf("RESULT\tyear switch: tab highlighted in first paint\t%d/%d\tall\tswitches whose first tab "
                    "paint shows it highlighted\n",
                    tabsHighlightedAtOnce, rounds);
    return 0;
}
