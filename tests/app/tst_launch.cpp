// The launch as main() runs it: the years and the front card read, and its
// picture decoded, before the window exists; the window's first frames show
// that card with that picture; what the launch read goes to the first store
// only; the picture kept for the next launch lasts as long as its card file.
// At quit the saves still pending are made, within a bound.

#include "CardPictureFace.h"
#include "CardSaveCoordinator.h"
#include "ContentView.h"
#include "FirstFrame.h"
#include "Launch.h"
#include "LaunchPictureCache.h"
#include "MainWindow.h"
#include "NamedChild.h"
#include "PoolTask.h"
#include "PostcardFileView.h"
#include "TestStore.h"
#include "TestSupport.h"
#include "VerticalCardStack.h"
#include "WindowTestSupport.h"
#include "WorkPool.h"
#include "ZazevEdu.h"

#include <QAction>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMenuBar>
#include <QScopeGuard>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace WindowTest;

namespace {

QByteArray jpeg(const QColor &colour)
{
    QImage image(1600, 1200, QImage::Format_RGB32); // larger than the card face
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

// Gives the front card of the first year the picture `bytes`.
void setFrontPicture(FileSystemDataManager *store, const QByteArray &bytes)
{
    const FileTimeline year = store->timelines().constFirst();
    store->loadCards(year);
    QTRY_VERIFY(!store->isLoadingCards());
    QVERIFY(!store->selectedTimelineCards().isEmpty());
    bool saved = false;
    store->saveCard(store->selectedTimelineCards().constFirst(), bytes, year,
                    [&saved](std::optional<CardFileContent> card) { saved = card.has_value(); });
    QTRY_VERIFY(saved);
    store->waitForPendingWrites();
}

// The one card file of `year`, read from the disk.
QJsonObject cardFileOf(const FileTimeline &year)
{
    const QStringList weeks = QDir(year.path).entryList({QStringLiteral("*.week")}, QDir::Files);
    if (weeks.size() != 1)
        return {};
    QFile written(year.path + QLatin1Char('/') + weeks.constFirst());
    if (!written.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(written.readAll()).object();
}

QString notesOf(const FileTimeline &year)
{
    return cardFileOf(year).value("notes").toString();
}

// A picture file to give a card, in the test's temporary folder.
QString givenPicture(const PlenwickTest::TestStorage &storage)
{
    const QString path = storage.path() + QStringLiteral("/given.jpg");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(jpeg(Qt::darkGreen)) <= 0)
        return {};
    return path;
}

// Holds the threads that come to it until the test lets them go. No thread is
// held longer than holdLimit: a wait that does not keep its own bound then
// ends when the hold runs out, and the test sees that, instead of hanging.
class Hold
{
public:
    static constexpr std::chrono::seconds holdLimit{30};

    // Set by the test: the next thread to come to takeTurn() is held.
    std::atomic<bool> armed{false};

    void takeTurn()
    {
        if (armed.exchange(false))
            wait();
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        ++m_holding;
        m_changed.notify_all();
        if (!m_changed.wait_for(lock, holdLimit, [this] { return m_letGo; }))
            m_ranOut = true;
        --m_holding;
    }
    // Until `threads` threads are held.
    bool waitUntilHolding(int threads)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, holdLimit, [&] { return m_holding == threads; });
    }
    // `threads` threads held since they came, none let go by running out.
    bool isHolding(int threads)
    {
        const std::lock_guard lock(m_mutex);
        return m_holding == threads && !m_ranOut;
    }
    void letGo()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_letGo = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_holding = 0;
    bool m_letGo = false;
    bool m_ranOut = false;
};

// Stands for Launch::quitSaveLimit in the tests of its bound.
constexpr std::chrono::milliseconds shortQuitSaveLimit{200};

PostcardFileView *frontCard()
{
    VerticalCardStack *stack = PlenwickTest::topLevel<MainWindow>()->contentView()->cardStack();
    return stack ? stack->cardView(stack->finalCurrentIndex()) : nullptr;
}

} // namespace

class LaunchTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        PlenwickTest::pinEnvironment();
        useTestLocalization();
    }

    void showsTheFrontCardWithThePictureTheLaunchDecoded()
    {
        PlenwickTest::TestStorage storage;
        const FileSystemDataManager::Options options = PlenwickTest::storeOptions(storage.root());
        const QString kept =
            LaunchPictureCache::fileFor(FileSystemDataManager::rootDirectoryFor(options.rootDirectory));
        {
            // A first start makes "My Timeline" with one card, which gets a picture.
            ZazevEdu first(options);
            QTRY_VERIFY(!first.fileDataManager()->timelines().isEmpty());
            setFrontPicture(first.fileDataManager(), jpeg(Qt::darkCyan));
        }
        LaunchPictureCache::remove(kept);

        // The launch reads and decodes the front card, keeps its picture for the
        // next launch and holds back work until the first frame.
        Launch::start(options);
        QVERIFY(FirstFrame::isPending());
        ZazevEdu app(options);
        // Taken by the first store: a second one reads for itself.
        QVERIFY(!Launch::withLaunchRead(options).launchRead);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(PlenwickTest::topLevel<MainWindow>()));
        QTRY_VERIFY(frontCard() && frontCard()->pictureFace()->hasPicture());
        QTRY_VERIFY(!FirstFrame::isPending());
        QTRY_VERIFY(QFile::exists(kept));
        QCOMPARE(app.fileDataManager()->selectedTimelineCards().size(), 1);

        // Kept while the card file is as it was; gone at quit once it changed.
        Launch::beforeQuit();
        QVERIFY(QFile::exists(kept));
        setFrontPicture(app.fileDataManager(), jpeg(Qt::darkRed));
        Launch::beforeQuit();
        QVERIFY(!QFile::exists(kept));
    }

    // Without a storage folder the launch reads nothing; the store makes the
    // folder and the first year itself, and the window shows it.
    void aFirstLaunchMakesTheFirstYear()
    {
        PlenwickTest::TestStorage storage;
        FileSystemDataManager::Options options = PlenwickTest::storeOptions(storage.root());
        options.rootDirectory = storage.path() + QStringLiteral("/Fresh");
        Launch::start(options);
        ZazevEdu app(options);
        app.show();
        QTRY_COMPARE(PlenwickTest::topLevel<MainWindow>()->contentView()->contentState(), ContentView::ContentState::Cards);
        QCOMPARE(app.fileDataManager()->timelines().constFirst().name, QStringLiteral("My Timeline"));
        QTRY_VERIFY(!FirstFrame::isPending());
    }

    // The quit is one sequence: a picture still being converted and notes still
    // waiting for their save both reach the card's file before the program
    // ends. A request to quit runs it while the event loop still runs, before
    // the loop ends; an event loop ended directly still saves, as it ends.
    void theQuitSavesWhatIsStillPending_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("savedBeforeTheLoopEnds");
        QTest::newRow("QCoreApplication::quit()") << QStringLiteral("quit") << true;
        QTest::newRow("the Quit command") << QStringLiteral("command") << true;
        QTest::newRow("exit() directly") << QStringLiteral("exit") << false;
    }

    void theQuitSavesWhatIsStillPending()
    {
        QFETCH(QString, how);
        QFETCH(bool, savedBeforeTheLoopEnds);
        PlenwickTest::TestStorage storage;
        // Connected before the application object: it sees the loop end first.
        std::optional<FileTimeline> shown;
        std::optional<bool> savedAtLoopEnd;
        QObject watcher;
        connect(qApp, &QCoreApplication::aboutToQuit, &watcher, [&] {
            savedAtLoopEnd = notesOf(*shown) == QLatin1String("written as the program ends");
        });
        ZazevEdu app(PlenwickTest::storeOptions(storage.root()));
        FileSystemDataManager *store = app.fileDataManager();
        QTRY_VERIFY(!store->timelines().isEmpty());
        const FileTimeline year = store->timelines().constFirst();
        shown = year;
        store->loadCards(year);
        QTRY_VERIFY(!store->isLoadingCards() && !store->selectedTimelineCards().isEmpty());
        const CardFileContent card = store->selectedTimelineCards().constFirst();
        if (how == QLatin1String("command")) {
            app.show();
            QVERIFY(QTest::qWaitForWindowExposed(PlenwickTest::topLevel<MainWindow>()));
        }

        CardSaveCoordinator *saves = CardSaveCoordinator::forStore(store);
        saves->setNotesSaveDelay(std::chrono::hours(1));
        const QString picture = givenPicture(storage);
        QVERIFY(!picture.isEmpty());
        saves->convertPicture(picture, QSize(60, 40), [saves, card, year](const CardPicture::Converted &converted) {
            saves->savePicture(card, year, converted.jpeg, {});
        });
        saves->notesChanged(card, year, QStringLiteral("written as the program ends"));

        if (how == QLatin1String("quit"))
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        else if (how == QLatin1String("command")) // Quit, the last command of the window's menu
            QTimer::singleShot(0, PlenwickTest::topLevel<MainWindow>()->menuBar()->actions().constFirst()->menu()->actions().constLast(),
                               &QAction::trigger);
        else
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCOMPARE(QCoreApplication::exec(), 0);
        QCOMPARE(savedAtLoopEnd, std::optional<bool>(savedBeforeTheLoopEnds));
        QCOMPARE(saves->pendingConversions(), 0);

        const QJsonObject saved = cardFileOf(year);
        QCOMPARE(saved.value("notes").toString(), QStringLiteral("written as the program ends"));
        QVERIFY(!saved.value("imageData").toString().isEmpty());
    }

    // The saves at quit never hold the quit past their bound: a card write the
    // store's worker cannot come to, or a picture conversion that cannot
    // finish, is given up with a log line while it is still held, and the quit
    // goes on. A write given up is still made once the worker goes on, at the
    // latest as the store goes; a conversion given up is not saved.
    void theQuitGivesUpOnSavesAtItsBound_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addColumn<QString>("givenUp");
        const QString saves = QStringLiteral("Gave up waiting for pending card saves at quit");
        QTest::newRow("notes handed to a held worker") << QStringLiteral("notes") << saves;
        QTest::newRow("a save on a held worker, no save coordinator") << QStringLiteral("save") << saves;
        QTest::newRow("a picture conversion on a held pool")
            << QStringLiteral("picture") << QStringLiteral("Gave up waiting for a picture conversion at quit");
    }

    void theQuitGivesUpOnSavesAtItsBound()
    {
        QFETCH(QString, held);
        QFETCH(QString, givenUp);
        PlenwickTest::TestStorage storage;
        const auto hold = std::make_shared<Hold>();
        FileSystemDataManager::Options options = PlenwickTest::storeOptions(storage.root());
        options.beforeYearsStep = [hold](const QString &) { hold->takeTurn(); };
        std::unique_ptr<FileSystemDataManager> store = PlenwickTest::openStore(options);
        // Let go before the store goes (it waits for its worker), also when a check fails.
        const auto letGo = qScopeGuard([hold] { hold->letGo(); });
        QTRY_VERIFY(!store->timelines().isEmpty());
        const FileTimeline year = store->timelines().constFirst();
        store->loadCards(year);
        QTRY_VERIFY(!store->isLoadingCards() && !store->selectedTimelineCards().isEmpty());
        const CardFileContent card = store->selectedTimelineCards().constFirst();
        const QString typed = QStringLiteral("typed just before the quit");

        int heldThreads = 1;
        bool delivered = false;
        if (held == QLatin1String("picture")) {
            // Every thread of the work pool held: the conversion waits behind them.
            heldThreads = workPool().maxThreadCount();
            for (int i = 0; i < heldThreads; ++i)
                PoolTask::start([hold] { hold->wait(); });
            const QString picture = givenPicture(storage);
            QVERIFY(!picture.isEmpty());
            CardSaveCoordinator::forStore(store.get())
                ->convertPicture(picture, QSize(60, 40), [&delivered](const CardPicture::Converted &) {
                    delivered = true;
                });
        } else {
            // The worker held while it makes a year; the card's save waits behind it.
            hold->armed = true;
            store->createTimeline(QStringLiteral("Made at quit"), [](std::optional<FileTimeline>) {});
            if (held == QLatin1String("notes")) {
                CardSaveCoordinator *saves = CardSaveCoordinator::forStore(store.get());
                saves->setNotesSaveDelay(std::chrono::hours(1));
                saves->notesChanged(card, year, typed);
            } else {
                CardFileContent edited = card;
                edited.notes = typed;
                store->saveCard(edited, std::nullopt, year, [](std::optional<CardFileContent>) {});
            }
        }
        QVERIFY(hold->waitUntilHolding(heldThreads));

        PlenwickTest::LogCapture logs;
        Launch::beforeQuit(store.get(), shortQuitSaveLimit);
        QVERIFY2(hold->isHolding(heldThreads), "the quit waited for the save until the hold ran out");
        const QList<PlenwickTest::LogCapture::Entry> lines = logs.entries();
        QVERIFY2(std::any_of(lines.cbegin(), lines.cend(),
                             [&givenUp](const PlenwickTest::LogCapture::Entry &line) {
                                 return line.category == QLatin1String("plenwick.cards") && line.text == givenUp;
                             }),
                 qPrintable(logs.lines().join(QLatin1Char('\n'))));

        hold->letGo();
        if (held == QLatin1String("picture")) {
            QVERIFY(workPool().waitForDone(int(std::chrono::milliseconds(Hold::holdLimit).count())));
            QCoreApplication::sendPostedEvents();
            QVERIFY(!delivered);
        } else {
            store.reset();
            QCOMPARE(notesOf(year), typed);
            QVERIFY(QFileInfo(storage.root() + QStringLiteral("/Made at quit")).isDir());
        }
    }
};

QTEST_MAIN(LaunchTest)
#include "tst_launch.moc"
