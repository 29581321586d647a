#include "ZazevEdu.h"

#include "AppCommands.h"
#include "CardPicture.h"
#include "CardPictureCache.h"
#include "ContentSceneView.h"
#include "ContentView.h"
#include "FirstFrame.h"
#include "LaunchPictureCache.h"
#include "LocalizationManager.h"
#include "MainWindow.h"
#include "PostcardFileView.h"
#include "SharedYearSync.h"
#include "SharingController.h"
#include "StoreLaunchRead.h"
#include "SupabaseManager.h"
#include "VerticalCardStack.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QImageReader>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <condition_variable>
#include <fontconfig/fontconfig.h>
#include <mutex>
#include <thread>

namespace {

std::shared_ptr<StoreLaunchRead> &launchRead()
{
    static std::shared_ptr<StoreLaunchRead> read;
    return read;
}

// The launch picture kept for the storage folder prepareLaunch read.
QString &launchPictureCacheFile()
{
    static QString file;
    return file;
}

// The screens are not known before the application object exists: the picture
// is decoded for the ratio asked for by the environment (else 1). On a screen
// of another ratio the window decodes its own copy.
qreal expectedDevicePixelRatio()
{
    bool ok = false;
    const double factor = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
    return ok && factor > 0 ? factor : 1.0;
}

// Whether the application object has been made (ZazevEdu made), for the launch
// thread.
struct ApplicationGate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
};

ApplicationGate &applicationGate()
{
    static ApplicationGate gate;
    return gate;
}

bool waitForApplication(std::chrono::milliseconds timeout)
{
    ApplicationGate &gate = applicationGate();
    std::unique_lock lock(gate.mutex);
    return gate.changed.wait_for(lock, timeout, [&gate] { return gate.ready; });
}

void openApplicationGate()
{
    ApplicationGate &gate = applicationGate();
    {
        const std::lock_guard lock(gate.mutex);
        if (gate.ready)
            return;
        gate.ready = true;
    }
    gate.changed.notify_all();
}

// Tells FirstFrame once the content has painted a frame that shows more than a
// loading state.
class FirstFrameWatcher : public QObject
{
public:
    FirstFrameWatcher(ContentView *content) : QObject(content), m_content(content)
    {
        content->sceneView()->viewport()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        using State = ContentView::ContentState;
        const State state = m_content->contentState();
        if (event->type() == QEvent::Paint && state != State::LoadingYears && state != State::LoadingCards) {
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

void ZazevEdu::prepareLaunch(const FileSystemDataManager::Options &storeOptions)
{
    // The first text the window measures loads the font configuration (tens of
    // files parsed, the font lists read): loaded here on a thread of its own, the
    // toolkit finds it ready. Loading it is safe from any thread.
    std::thread([] { FcInit(); }).detach();
    if (!storeOptions.loadOnCreation)
        return;
    FirstFrame::expect();
    // Scaling a large picture may use the global thread pool: it is made here,
    // on the main thread, rather than by the launch thread, which ends.
    QThreadPool::globalInstance();
    // The window's first widgets start the accessibility bridge, which waits for
    // the session bus connection: connected meanwhile, on a thread of the pool.
    // Where no session bus is known, finding that out takes a good part of the
    // start (a helper program is looked for).
    (void)QtConcurrent::run([] { QDBusConnection::sessionBus(); });
    using Card = CardPictureCache::LaunchPicture::Card;
    auto card = std::make_shared<std::promise<std::optional<Card>>>();
    auto display = std::make_shared<std::promise<QImage>>();
    const QSize cover = PostcardFileView::pictureCoverSize(expectedDevicePixelRatio());
    CardPictureCache::offerLaunchPicture({card->get_future().share(), cover, display->get_future().share()});
    const QString root = FileSystemDataManager::rootDirectoryFor(storeOptions.rootDirectory);
    // Both steps run on the launch thread, one after the other.
    struct Front
    {
        QString cacheFile;
        QString path;
        std::optional<StoreFiles::FileStamp> stamp;
        bool shownFromCache = false;
    };
    auto front = std::make_shared<Front>();
    front->cacheFile = LaunchPictureCache::fileFor(root);
    const auto found = [front, display, cover](const QString &path, const StoreFiles::FileStamp &stamp) {
        // The picture the last launch decoded for this very file is shown at once.
        front->path = path;
        front->stamp = stamp;
        if (std::optional<QImage> kept = LaunchPictureCache::read(front->cacheFile, path, stamp, cover)) {
            display->set_value(std::move(*kept));
            front->shownFromCache = true;
        }
    };
    const auto read = [front, card, display, cover](const std::optional<CardFileContent> &frontCard) {
        const QByteArray imageData = frontCard ? frontCard->imageData.value_or(QByteArray()) : QByteArray();
        if (imageData.isEmpty()) {
            card->set_value(std::nullopt);
            if (!front->shownFromCache)
                display->set_value(QImage());
            LaunchPictureCache::remove(front->cacheFile);
            return;
        }
        card->set_value(Card{frontCard->id, imageData});
        if (front->shownFromCache)
            return;
        // A JPEG (as cards store their pictures) is decoded at once. Other
        // pictures need the image reader's plugins, found by the application
        // object once it is made: until then they cannot be looked up
        // safely. A picture not decoded here (no application, unreadable
        // text) is decoded by the window, which reports what is wrong with it.
        std::optional<QImage> picture =
            CardPicture::decodeBase64ForDisplay(imageData, cover, CardPicture::Decoders::WithoutPlugins);
        if (picture && picture->isNull() && waitForApplication(launchApplicationWait))
            picture = CardPicture::decodeBase64ForDisplay(imageData, cover);
        display->set_value(picture.value_or(QImage()));
        // Kept for the next launch, with the file as it was before it was read.
        if (picture && !picture->isNull() && front->stamp)
            LaunchPictureCache::write(front->cacheFile, front->path, *front->stamp, cover, *picture);
        else
            LaunchPictureCache::remove(front->cacheFile);
    };
    launchRead() = StoreLaunchRead::start(root, storeOptions.calendar, read, found);
    launchPictureCacheFile() = front->cacheFile;
}

FileSystemDataManager::Options ZazevEdu::withLaunchRead(FileSystemDataManager::Options options)
{
    // Taken by the first store only; the store checks that it read its folder.
    if (!options.launchRead)
        options.launchRead = std::exchange(launchRead(), nullptr);
    return options;
}

ZazevEdu::ZazevEdu(QObject *parent)
    : QObject(parent), m_fileDataManager(std::make_unique<FileSystemDataManager>(withLaunchRead({})))
{
    setUp();
}

ZazevEdu::ZazevEdu(FileSystemDataManager::Options storeOptions, QObject *parent)
    : QObject(parent),
      m_fileDataManager(std::make_unique<FileSystemDataManager>(withLaunchRead(std::move(storeOptions))))
{
    setUp();
}

ZazevEdu::~ZazevEdu()
{
    // The window goes before the store it shows; the synchronisation before the store it drives.
    m_window.reset();
    m_sync.reset();
}

void ZazevEdu::setUp()
{
    // The application object exists: the launch thread may decode pictures.
    openApplicationGate();
    // The menu bar's first icon has the image reader load every format plugin it
    // has (to recognise the file by its contents): loaded meanwhile, on a thread
    // of the pool.
    (void)QtConcurrent::run([] { QImageReader::supportedImageFormats(); });
    // Work held back for the first frame goes ahead at the latest after this.
    if (FirstFrame::isPending())
        QTimer::singleShot(launchFirstFrameLimit, [] { FirstFrame::shown(); });
    LocalizationManager::shared();
    // Listens to the store from before its first listing of the years arrives
    // (waitForTimelines below may deliver it).
    m_sync = std::make_unique<SharedYearSync>(m_fileDataManager.get(), SupabaseManager::shared());
    m_commands = AppCommands::shared();
    // The years are listed in a few milliseconds: with them known, the window
    // has the first year's cards read while it is being made.
    m_fileDataManager->waitForTimelines(launchListingWait);
    m_window = std::make_unique<MainWindow>(m_fileDataManager.get(), m_commands);
    // Sync Now and the settings window's other synchronisations run this pull.
    m_window->contentView()->sharingController()->setSharedYearSync(m_sync.get());
    // A card write still on its way to the disk finishes before the process
    // ends; then the cards saved last go up to the backend (waiting a few
    // seconds at most).
    FileSystemDataManager *store = m_fileDataManager.get();
    SharedYearSync *sync = m_sync.get();
    connect(qApp, &QCoreApplication::aboutToQuit, this, [store, sync] {
        store->waitForPendingWrites();
        // A picture kept for a card deleted or changed since is not kept longer.
        if (!launchPictureCacheFile().isEmpty())
            LaunchPictureCache::removeIfStale(launchPictureCacheFile());
        // The saves' completions queue their cards for upload.
        QCoreApplication::sendPostedEvents(store, QEvent::MetaCall);
        sync->flushPendingUploads();
    });
}

void ZazevEdu::show()
{
    // Results the store has already sent back (the years, listed while the
    // window was made) reach the window before it shows: its first frame then
    // has the years, and the first year's cards are being read meanwhile.
    QCoreApplication::sendPostedEvents(m_fileDataManager.get(), QEvent::MetaCall);
    if (FirstFrame::isPending())
        new FirstFrameWatcher(m_window->contentView());
    m_window->show();
    // The front card's picture, decoded since the process started, is most
    // often ready within a few milliseconds of the window: waiting that long
    // lets the first frame show it, instead of a frame without it and a second
    // one soon after.
    if (VerticalCardStack *stack = m_window->contentView()->cardStack())
        stack->waitForLaunchPicture(launchPictureShowWait);
}
