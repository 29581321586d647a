// Started by window_first_paint_bench. Prints "FIRST_PAINT <monotonic ns>" once
// the window in question has painted what is measured, then quits.
//   --bare            a plain Qt Widgets window: its first paint
//   --app <folder>    Plenwick on the given storage folder: the first paint of
//                     the content scene that shows the card stack of the
//                     selected year with its cards

#include "ContentSceneView.h"
#include "ContentView.h"
#include "FileSystemDataManager.h"
#include "MainWindow.h"
#include "SceneLayers.h"
#include "ZazevEdu.h"

#include <QApplication>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QTimer>
#include <QWidget>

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

void report(const char *what)
{
    std::printf("FIRST_PAINT %lld %s\n", static_cast<long long>(monotonicNanoseconds()), what);
    std::fflush(stdout);
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

// Calls `check` right after each paint of the watched widget has been done,
// until it returns true.
class PaintWatcher : public QObject
{
public:
    PaintWatcher(QWidget *widget, std::function<bool()> check)
        : QObject(widget), m_check(std::move(check))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_done && !m_pending) {
            m_pending = true;
            QTimer::singleShot(0, this, [this] {
                m_pending = false;
                if (!m_done)
                    m_done = m_check();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<bool()> m_check;
    bool m_done = false;
    bool m_pending = false;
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
    for (int i = 1; i < argc; ++i)
        verbose = verbose || QByteArray(argv[i]) == "--verbose";
    checkpoint("main");
    QApplication app(argc, argv);
    checkpoint("application made");
    QApplication::setApplicationName(QStringLiteral("Plenwick"));
    const QStringList args = app.arguments();

    if (args.contains(QStringLiteral("--bare"))) {
        QWidget window;
        window.resize(650, 650);
        new PaintWatcher(&window, [] {
            checkpoint("painted");
            report("bare");
            return true;
        });
        window.show();
        return app.exec();
    }

    const int at = int(args.indexOf(QStringLiteral("--app")));
    if (at < 0 || at + 1 >= args.size()) {
        std::fprintf(stderr, "usage: window_first_paint_child --bare | --app <storage folder>\n");
        return 2;
    }
    FileSystemDataManager::Options options;
    options.rootDirectory = args.at(at + 1);
    ZazevEdu plenwick(options);
    checkpoint("store and window made");
    FileSystemDataManager *store = plenwick.fileDataManager();
    QObject::connect(store, &FileSystemDataManager::timelinesChanged, [] { checkpoint("years published"); });
    QObject::connect(store, &FileSystemDataManager::isLoadingCardsChanged, [store] {
        checkpoint(store->isLoadingCards() ? "cards loading" : "cards published");
    });
    ContentView *content = plenwick.window()->contentView();
    new PaintWatcher(content->sceneView()->viewport(), [content] {
        static bool firstPaint = true;
        if (firstPaint)
            checkpoint("first paint of the content");
        firstPaint = false;
        if (content->contentState() != ContentView::ContentState::Cards)
            return false;
        QGraphicsItem *stack = cardStack(content->scene());
        if (!stack) {
            // A build without the card stack: the cards state is what is painted.
            report("cards-state-without-stack");
            return true;
        }
        if (stack->childItems().isEmpty())
            return false;
        report("card-stack");
        return true;
    });
    plenwick.show();
    checkpoint("window shown");
    return app.exec();
}
