#include "Launch.h"

#include "CardPicture.h"
#include "CardPictureCache.h"
#include "CardSaveCoordinator.h"
#include "CardsLog.h"
#include "ContentSceneView.h"
#include "ContentView.h"
#include "FirstFrame.h"
#include "LaunchPictureCache.h"
#include "Log.h"
#include "MainWindow.h"
#include "PoolTask.h"
#include "PostcardFileView.h"
#include "SharedYearSync.h"
#include "StoreLaunchRead.h"
#include "VerticalCardStack.h"
#include "WorkPool.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCoroTask>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QImageReader>
#include <QThreadPool>
#include <QTimer>
#include <condition_variable>
#include <fontconfig/fontconfig.h>
#include <mutex>
#include <thread>

namespace Launch {

namespace {

using std::chrono::milliseconds;

// What step 1 starts and the later steps take, for the process's one launch.
struct State
{
    // Taken by the first store (withLaunchRead).
    std::shared_ptr<StoreLaunchRead> read;
    // The kept launch picture of the storage folder step 1 read.
    QString pictureCacheFile;
    // Whether the application object exists, for the launch thread.
    std::mutex mutex;
    std::condition_variable changed;
    bool applicationMade = false;
};

State &state()
{
    static State launch;
    return launch;
}

// Step 1, the launch thread: a front card whose picture is not a JPEG is
// decoded with the image reader's plugins, which are looked up safely only once
// the application object exists. The launch thread waits this long for it,
// then leaves the picture to the window, which decodes it and reports what is
// wrong with it.
constexpr milliseconds applicationWait{3000};

bool waitForApplication()
{
    State &launch = state();
    std::unique_lock lock(launch.mutex);
    return launch.changed.wait_for(lock, applicationWait, [&launch] { return launch.applicationMade; });
}

// Step 1: the screens are not known before the application object exists; the
// picture is decoded for the ratio asked for by the environment (else 1). On a
// screen of another ratio the window decodes its own copy.
qreal expectedDevicePixelRatio()
{
    bool ok = false;
    const double factor = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
    return ok && factor > 0 ? factor : 1.0;
}

// Step 4: work held back for the first frame (decorations, more card reads, far
// tab widths) goes ahead at the latest this long after the application object
// exists, should the window not paint (hidden, minimised).
constexpr milliseconds firstFrameLimit{1500};

// Step 5: the years are listed within a few milliseconds of the application
// object. With them known before the window is made, the window asks for the
// first year's cards while it is being made instead of after it shows; when the
// listing takes longer (a slow disk), the window is made without them and shows
// them when they come.
constexpr milliseconds listingWait{50};
// Tests that check what the window does with the years known lengthen it, so
// that a busy machine does not decide what they see.
milliseconds yearsWait = listingWait;

// Step 6: the front card's picture, decoded since step 1, is most often ready
// within a few milliseconds of the window's show. Waiting that long lets the
// first frame have it, instead of a frame without it and a second one soon
// after.
constexpr milliseconds pictureShowWait{40};

// Step 6: tells FirstFrame once the content has painted a frame that shows more
// than a loading state.
class FirstFrameWatcher : public QObject
{
public:
    explicit FirstFrameWatcher(ContentView *content) : QObject(content), m_content(content)
    {
        content->sceneView()->viewport()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        using ContentState = ContentView::ContentState;
        const ContentState shown = m_content->contentState();
        if (event->type() == QEvent::Paint && shown != ContentState::LoadingYears
            && shown != ContentState::LoadingCards) {
            // After the frame has been painted and sent.
            QTimer::singleShot(0, [] { FirstFrame::shown(); });
            deleteLater();
        }
        return false;
    }

private:
    ContentView *m_content;
};

} // namespace

void start(const FileSystemDataManager::Options &storeOptions)
{
    // Before any line: the launch thread's are the first.
    installPlenwickLogHandler();
    // The first text the window measures loads the font configuration (tens of
    // files parsed, the font lists read): loaded meanwhile on a thread of its
    // own, the toolkit finds it ready. Loading it is safe from any thread.
    std::thread([] { FcInit(); }).detach();
    if (!storeOptions.loadOnCreation)
        return;
    FirstFrame::expect();
    // Scaling a large picture may use the global thread pool, and the program's
    // own work goes to its work pool: both are made here, on the main thread,
    // rather than by the launch thread, which ends.
    QThreadPool::globalInstance();
    workPool();
    // The window's first widgets start the accessibility bridge, which waits for
    // the session bus connection: connected meanwhile, on a thread of the pool.
    // Where no session bus is known, finding that out takes a good part of the
    // start (a helper program is looked for).
    PoolTask::start([] { QDBusConnection::sessionBus(); });

    // The window's picture cache takes the picture decoded here for the front
    // card once that card is known to be the one it shows, at that size.
    using Card = CardPictureCache::LaunchPicture::Card;
    OnceValue<std::optional<Card>> card;
    OnceValue<QImage> display;
    const QSize cover = PostcardFileView::pictureCoverSize(expectedDevicePixelRatio());
    CardPictureCache::offerLaunchPicture({card, cover, display});

    const QString root = FileSystemDataManager::rootDirectoryFor(storeOptions.rootDirectory);
    const QString cacheFile = LaunchPictureCache::fileFor(root);
    struct Front
    {
        QString path;
        std::optional<StoreFiles::FileStamp> stamp;
        bool shownFromCache = false;
    };
    auto front = std::make_shared<Front>();
    // On the launch thread, with the front card's file before it is read: the
    // picture the last launch decoded for this very file is shown at once.
    const auto found = [front, display, cover, cacheFile](const QString &path, const StoreFiles::FileStamp &stamp) {
        front->path = path;
        front->stamp = stamp;
        if (std::optional<QImage> kept = LaunchPictureCache::read(cacheFile, path, stamp, cover)) {
            display.set(std::move(*kept));
            front->shownFromCache = true;
        }
    };
    // On the launch thread, with the front card once read: its picture is
    // decoded at cover size and kept for the next launch.
    const auto read = [front, card, display, cover, cacheFile](const std::optional<CardFileContent> &frontCard) {
        const QByteArray imageData = frontCard ? frontCard->imageData.value_or(QByteArray()) : QByteArray();
        if (imageData.isEmpty()) {
            card.set(std::nullopt);
            if (!front->shownFromCache)
                display.set(QImage());
            LaunchPictureCache::remove(cacheFile);
            return;
        }
        card.set(Card{frontCard->id, imageData});
        if (front->shownFromCache)
            return;
        // A JPEG (as cards store their pictures) is decoded at once, without
        // the image reader's plugins; another picture once they may be used
        // (applicationWait).
        std::optional<QImage> picture =
            CardPicture::decodeBase64ForDisplay(imageData, cover, CardPicture::Decoders::WithoutPlugins);
        if (picture && picture->isNull() && waitForApplication())
            picture = CardPicture::decodeBase64ForDisplay(imageData, cover);
        display.set(picture.value_or(QImage()));
        // Kept for the next launch, with the file as it was before it was read.
        if (picture && !picture->isNull() && front->stamp)
            LaunchPictureCache::write(cacheFile, front->path, *front->stamp, cover, *picture);
        else
            LaunchPictureCache::remove(cacheFile);
    };
    state().read = StoreLaunchRead::start(root, storeOptions.calendar, read, found);
    state().pictureCacheFile = cacheFile;
}

FileSystemDataManager::Options withLaunchRead(FileSystemDataManager::Options storeOptions)
{
    // Taken by the first store only; the store checks that it read its folder.
    // Its first card load, on its worker, then publishes the front card the
    // launch thread read and holds the year's other cards until the card stack
    // asks for them, once it has painted that card (VerticalCardStack::frontCardLimit
    // bounds how long it waits for the paint). The worker itself never waits
    // for the window, so a save queued meanwhile goes ahead at once.
    if (!storeOptions.launchRead)
        storeOptions.launchRead = std::exchange(state().read, nullptr);
    return storeOptions;
}

void applicationMade()
{
    State &launch = state();
    {
        const std::lock_guard lock(launch.mutex);
        launch.applicationMade = true;
    }
    launch.changed.notify_all();
    // The menu bar's first icon has the image reader load every format plugin it
    // has (to recognise the file by its contents): loaded meanwhile, on a thread
    // of the pool.
    PoolTask::start([] { QImageReader::supportedImageFormats(); });
    if (FirstFrame::isPending())
        QTimer::singleShot(firstFrameLimit, [] { FirstFrame::shown(); });
}

void waitForYears(FileSystemDataManager *store)
{
    store->waitForTimelines(yearsWait);
}

void setListingWait(std::optional<milliseconds> wait)
{
    yearsWait = wait.value_or(listingWait);
}

void showWindow(MainWindow *window, FileSystemDataManager *store)
{
    // Results the store has already sent back (the years, listed while the
    // window was made) reach the window before it shows: its first frame then
    // has the years, and the first year's cards are being read meanwhile.
    QCoreApplication::sendPostedEvents(store, QEvent::MetaCall);
    if (FirstFrame::isPending())
        new FirstFrameWatcher(window->contentView());
    window->show();
    if (VerticalCardStack *stack = window->contentView()->cardStack())
        stack->waitForLaunchPicture(pictureShowWait);
}

void beforeQuit(FileSystemDataManager *store, milliseconds limit)
{
    // A card write still on its way to the disk finishes before the process
    // ends, as do a picture given to a card and notes typed just before: the
    // saves go to the store first, before its worker stops. What is not done
    // within the bound is logged; a write under way is still made, as the store
    // goes.
    if (store) {
        const QDeadlineTimer deadline(limit);
        if (auto *saves = store->findChild<CardSaveCoordinator *>(QString(), Qt::FindDirectChildrenOnly))
            saves->finishBeforeQuit(deadline);
        else if (!store->waitForPendingWrites(deadline))
            qCInfo(lcCards).noquote() << QStringLiteral("Gave up waiting for pending card saves at quit");
    }
    // A picture kept for a card deleted or changed since is not kept longer.
    if (!state().pictureCacheFile.isEmpty())
        LaunchPictureCache::removeIfStale(state().pictureCacheFile);
}

namespace {

// Step 7: every request to quit (the window's last close, the Quit command,
// QCoreApplication::quit()) reaches the application object as a Quit event,
// while the event loop still runs. The first one is taken for the quit
// sequence, which ends the application itself (exit() sends no Quit event);
// those that come while it runs are dropped.
class QuitSequence : public QObject
{
public:
    QuitSequence(FileSystemDataManager *store, SharedYearSync *sync, QObject *owner)
        : QObject(owner), m_store(store), m_sync(sync)
    {
        qApp->installEventFilter(this);
        // The event loop ended some other way (exit()): the saves still run; what
        // is not uploaded stays in the outbox, on disk, for the next launch.
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
            if (!m_started)
                beforeQuit(m_store);
        });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != qApp || event->type() != QEvent::Quit)
            return false;
        if (!m_started) {
            m_started = true;
            run(m_store, m_sync);
        }
        return true;
    }

private:
    static QCoro::Task<void> run(FileSystemDataManager *store, SharedYearSync *sync)
    {
        // The windows close first, as the application's own handling of the
        // request would close them: nothing is typed after the saves.
        QApplication::closeAllWindows();
        beforeQuit(store);
        if (store && sync) {
            // Then the cards saved last go up to the backend (waiting a few
            // seconds at most); the saves' completions queue them for upload.
            QCoreApplication::sendPostedEvents(store, QEvent::MetaCall);
            co_await sync->flushPendingUploads();
        }
        QCoreApplication::exit(0);
    }

    FileSystemDataManager *m_store;
    SharedYearSync *m_sync;
    bool m_started = false;
};

} // namespace

void handleQuit(QObject *owner, FileSystemDataManager *store, SharedYearSync *sync)
{
    new QuitSequence(store, sync, owner);
}

} // namespace Launch
