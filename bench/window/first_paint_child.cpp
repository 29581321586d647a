// Started by window_first_paint_bench. Prints "MAIN <monotonic ns>" as main()
// begins and "FIRST_PAINT <monotonic ns>" once the window in question has
// painted what is measured, then quits.
//   --bare            a plain Qt Widgets window: its first paint
//   --app <folder>    Plenwick on the given storage folder: the first paint of
//                     the content scene that shows the card stack of the
//                     selected year with its cards, the front card's picture
//                     (when it has one) already in its face
//   --cold-picture    with --app: without the front card's picture kept by the
//                     last launch (LaunchPictureCache), as on a first launch

#include "CardPictureCache.h"
#include "CardPictureFace.h"
#include "ContentSceneView.h"
#include "ContentView.h"
#include "FileSystemDataManager.h"
#include "Launch.h"
#include "LaunchPictureCache.h"
#include "Log.h"
#include "MainWindow.h"
#include "NamedChild.h"
#include "PostcardFileView.h"
#include "SceneLayers.h"
#include "VerticalCardStack.h"
#include "ZazevEdu.h"

#include <QApplication>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

qint64 monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// With --verbose, the moments on the way to the first paint are written to
// standard error, in milliseconds since BENCH_T0 (the parent's start time).
bool verbose = false;

void checkpoint(const char *what)
{
    if (!verbose)
        return;
    const qint64 t0 = qEnvironmentVariable("BENCH_T0").toLongLong();
    std::fprintf(stderr, "%8.1f ms  %s\n", t0 ? (monotonicNanoseconds() - t0) / 1e6 : 0.0, what);
}

// With --verbose, the main thread's processor time so far, beside the moment.
void mainThreadTime(const char *what)
{
    if (!verbose)
        return;
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    std::fprintf(stderr, "           %s: main thread busy %.1f ms\n", what, used.tv_sec * 1e3 + used.tv_nsec / 1e6);
}

void report(const char *what)
{
    std::printf("FIRST_PAINT %lld %s\n", static_cast<long long>(monotonicNanoseconds()), what);
    std::fflush(stdout);
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

// Watches the paints of one widget. What a paint draws is the state at its
// start: `shows` is asked then, and when it says the frame shows what is
// measured, `painted` is called as soon as that paint has been done.
class PaintWatchingApplication : public QApplication
{
public:
    using QApplication::QApplication;

    void watch(QWidget *widget, std::function<bool()> shows, std::function<void()> painted)
    {
        m_widget = widget;
        m_shows = std::move(shows);
        m_painted = std::move(painted);
    }

    bool notify(QObject *receiver, QEvent *event) override
    {
        const bool watched = !m_done && m_widget && receiver == m_widget && event->type() == QEvent::Paint;
        const bool measured = watched && m_shows();
        const bool result = QApplication::notify(receiver, event);
        if (measured) {
            m_done = true;
            m_painted();
        }
        return result;
    }

private:
    QPointer<QWidget> m_widget;
    std::function<bool()> m_shows;
    std::function<void()> m_painted;
    bool m_done = false;
};

// The card stack is the top-level item at the cards layer; it shows its cards
// as child items.
QGraphicsItem *cardStack(QGraphicsScene *scene)
{
    for (QGraphicsItem *item : scene->items())
        if (!item->parentItem() && item->zValue() == SceneLayers::Cards)
            return item;
    return nullptr;
}

} // namespace

int main(int argc, char *argv[])
{
    const qint64 mainBegan = monotonicNanoseconds();
    // As the program's main() does.
    CardPictureCache::keepLargeBuffersMapped();
    // What comes before main() (the process made, the libraries loaded) is the
    // same whatever the storage folder holds: the bench can leave it out.
    std::printf("MAIN %lld\n", static_cast<long long>(mainBegan));
    std::fflush(stdout);
    FileSystemDataManager::Options options;
    bool bare = false;
    for (int i = 1; i < argc; ++i) {
        verbose = verbose || QByteArray(argv[i]) == "--verbose";
        bare = bare || QByteArray(argv[i]) == "--bare";
        if (QByteArray(argv[i]) == "--app" && i + 1 < argc)
            options.rootDirectory = QString::fromLocal8Bit(argv[i + 1]);
    }
    checkpoint("main");
    // With --verbose, the program's own log lines show when the store's steps happen.
    if (verbose)
        setPlenwickLogSink(
            [](const PlenwickLogLine &line) { checkpoint(qPrintable(QStringLiteral("log: ") + line.text)); });
    if (!bare
        && std::find_if(argv, argv + argc, [](const char *a) { return QByteArray(a) == "--cold-picture"; })
            != argv + argc)
        LaunchPictureCache::remove(
            LaunchPictureCache::fileFor(FileSystemDataManager::rootDirectoryFor(options.rootDirectory)));
    // As the program's main() does.
    if (!bare)
        Launch::start(options);
    PaintWatchingApplication app(argc, argv);
    checkpoint("application made");
    QApplication::setApplicationName(QStringLiteral("Plenwick"));
    const QStringList args = app.arguments();

    if (args.contains(QStringLiteral("--bare"))) {
        QWidget window;
        window.resize(650, 650);
        app.watch(
            &window, [] { return true; },
            [] {
                checkpoint("painted");
                mainThreadTime("painted");
                report("bare");
            });
        window.show();
        return app.exec();
    }

    const int at = int(args.indexOf(QStringLiteral("--app")));
    if (at < 0 || at + 1 >= args.size()) {
        std::fprintf(stderr, "usage: window_first_paint_child --bare | --app <storage folder>\n");
        return 2;
    }
    ZazevEdu plenwick(options);
    checkpoint("store and window made");
    FileSystemDataManager *store = plenwick.fileDataManager();
    QObject::connect(store, &FileSystemDataManager::timelinesChanged, [] { checkpoint("years published"); });
    QObject::connect(store, &FileSystemDataManager::isLoadingCardsChanged,
                     [store] { checkpoint(store->isLoadingCards() ? "cards loading" : "cards published"); });
    ContentView *content = PlenwickTest::topLevel<MainWindow>()->contentView();
    // Measured: the first frame of the content scene that shows the cards state
    // with the card stack holding cards.
    const char *measured = "card-stack";
    app.watch(
        content->sceneView()->viewport(),
        [content, &measured] {
            static bool firstPaint = true;
            if (firstPaint)
                checkpoint("first paint of the content starts");
            firstPaint = false;
            if (content->contentState() != ContentView::ContentState::Cards)
                return false;
            QGraphicsItem *stack = cardStack(content->sceneView()->scene());
            if (!stack) {
                // A build without the card stack: the cards state is what is painted.
                measured = "cards-state-without-stack";
                return true;
            }
            if (stack->childItems().isEmpty())
                return false;
            // The front card shows its picture as soon as its faces fan out (on
            // the frames right after this one): a frame before its picture is
            // decoded would be followed by the empty placeholder.
            const VerticalCardStack *cards = content->cardStack();
            const PostcardFileView *front = cards ? cards->cardView(cards->finalCurrentIndex()) : nullptr;
            if (!front)
                return false;
            const bool hasPicture = !front->cardContent().imageData.value_or(QByteArray()).isEmpty();
            return !hasPicture || front->pictureFace()->hasPicture();
        },
        [&measured] {
            checkpoint("painted");
            mainThreadTime("painted");
            report(measured);
        });
    plenwick.show();
    checkpoint("window shown");
    return app.exec();
}
