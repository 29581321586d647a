#include "StoreCoding.h"
#include "StoreLaunchRead.h"
#include "StoreTestSupport.h"
#include "UuidText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace StoreTest;
using PlenwickTest::LogCapture;

// Every fsync of this process comes here first, so a test can see what is on
// disk at the moment a folder is synced.
namespace {
std::mutex fsyncObserverMutex;
std::function<void(int)> fsyncObserver;
} // namespace

extern "C" int fsync(int fd)
{
    {
        std::lock_guard lock(fsyncObserverMutex);
        if (fsyncObserver)
            fsyncObserver(fd);
    }
    return int(::syscall(SYS_fsync, fd));
}

namespace {

using CardResult = std::optional<CardFileContent>;

CardFileContent card(const QDateTime &timestamp, const QString &notes = QStringLiteral("notes"))
{
    return CardFileContent{QUuid::createUuid(), timestamp, notes, std::nullopt};
}

QByteArray cardJson(const CardFileContent &c)
{
    return *StoreCoding::encodeCard(c);
}

// Puts a card file in a folder by hand, under the given name.
void placeCard(const QString &folder, const QString &name, const CardFileContent &c)
{
    writeFile(folder + QLatin1Char('/') + name, cardJson(c));
}

// Every entry of a folder (hidden ones included) with what it holds.
QHash<QString, QByteArray> filesIn(const QString &folder)
{
    QHash<QString, QByteArray> files;
    for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        files.insert(name, readFile(folder + QLatin1Char('/') + name));
    return files;
}

QList<QUuid> ids(const QList<CardFileContent> &cards)
{
    QList<QUuid> result;
    for (const CardFileContent &c : cards)
        result.append(c.id);
    return result;
}

struct CardsFixture
{
    explicit CardsFixture(const QByteArray &locale = "en_US",
                          const std::function<void(FileSystemDataManager::Options &)> &adjust = {})
    {
        makeYearFolder(sandbox.root(), QStringLiteral("A"),
                       metadataJson(QUuid::createUuid(), 0, 2024, QStringLiteral("en")));
        makeYearFolder(sandbox.root(), QStringLiteral("B"),
                       metadataJson(QUuid::createUuid(), 1, 2024, QStringLiteral("da")));
        FileSystemDataManager::Options options = sandbox.options(locale);
        if (adjust)
            adjust(options);
        store = loadedStore(options);
        a = store->timelines().at(0);
        b = store->timelines().at(1);
    }
    CardResult save(const CardFileContent &c, const std::optional<QByteArray> &picture, const FileTimeline &year)
    {
        return *await<CardResult>([&](auto done) { store->saveCard(c, picture, year, done); });
    }
    bool remove(const CardFileContent &c, const FileTimeline &year)
    {
        return *await<bool>([&](auto done) { store->deleteCard(c, year, done); });
    }
    std::optional<FileTimeline> changeYear(const FileTimeline &year, int newYear)
    {
        return *await<std::optional<FileTimeline>>([&](auto done) { store->changeYear(year, newYear, done); });
    }
    void load(const FileTimeline &year)
    {
        QSignalSpy spy(store.get(), &FileSystemDataManager::isLoadingCardsChanged);
        store->loadCards(year);
        QTRY_VERIFY(!store->isLoadingCards());
    }

    Sandbox sandbox;
    std::unique_ptr<FileSystemDataManager> store;
    FileTimeline a;
    FileTimeline b;
};

} // namespace

class StoreCardsTest : public QObject
{
    Q_OBJECT

private slots:
    // After the test's own message handler, which came after main()'s.
    void initTestCase() { PlenwickTest::pinEnvironment(); }
    void loadReadsCardFilesOnly();
    void launchReadIsHandedToTheStore();
    void deeplyNestedCardIsSkipped();
    void launchReadSurvivesAFileCutShort();
    void launchReadGuessesTheFirstYearWrongly();
    void largePicturesAreReadOneAfterAnother();
    void loadOfMissingFolderPublishesEmpty();
    void lastRequestedLoadWins();
    void loadShowsNewestCardsFirst();
    void supersededLoadShowsNothing();
    void yearSwitchReadsTheRestOnceTheViewAsks();
    void saveDuringAYearSwitchWaitsForNoView();
    void aSwitchStopsTheLoadOfTheYearLeft();
    void saveAndDeleteDuringLoadAreKept();

    void saveUpdatesShownCards();
    void savePictureBytes();
    void saveIndicatorAndSavedSignal();
    void saveNeverReplacesAnotherCard();
    void downloadedCardsAreSavedTogether();
    void readCardTellsAbsentFromUnreadable_data();
    void readCardTellsAbsentFromUnreadable();
    void saveIntoMissingFolderFails();
    void writesSyncTheFolderAfterTheRename();
    void loadRemovesUnfinishedSaves();
    void saveAfterRenameFindsTheFolder();

    void deleteCard();
    void deleteLeavesOtherAndUnreadableFiles();

    void changeYearMovesCards_data();
    void changeYearMovesCards();
    void changeYearKeepsCardsInTheirYear();
    void changeYearFailures();
    void changeYearClashChangesNothing_data();
    void changeYearClashChangesNothing();
    void changeYearFailedWriteChangesNothing();
    void changeYearKilledAtEveryStep();
    void logLinesKeepYearNamesAsTheyAre();

    void operationsRunInOrder();
    void destroyedStoreDropsCompletions();
};

void StoreCardsTest::loadReadsCardFilesOnly()
{
    CardsFixture f;
    const CardFileContent newest = card(utc(2024, 5, 1));
    const CardFileContent upper = card(utc(2024, 3, 1));
    const CardFileContent twinA = card(utc(2024, 2, 1));
    CardFileContent twinB = card(utc(2024, 1, 1));
    twinB.id = twinA.id; // two files holding one card both load
    placeCard(f.a.path, QStringLiteral("2024_18.week"), newest);
    placeCard(f.a.path, QStringLiteral("x.WEEK"), upper);
    placeCard(f.a.path, QStringLiteral("2024_5.week"), twinA);
    placeCard(f.a.path, QStringLiteral("2024_1.week"), twinB);
    placeCard(f.a.path, QStringLiteral(".y.week"), card(utc(2024, 7, 1)));
    writeFile(f.a.path + QStringLiteral("/notes.txt"), "{}");
    writeFile(f.a.path + QStringLiteral("/broken.week"), "{\"id\":");

    LogCapture logs;
    f.load(f.a);
    QCOMPARE(ids(f.store->selectedTimelineCards()), QList<QUuid>({newest.id, upper.id, twinA.id, twinA.id}));
    QCOMPARE(f.store->idOfCurrentlyLoadedCards(), std::optional<QUuid>(f.a.id));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Loading cards for timeline: A")));
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error decoding card file broken.week in A: ")));
    QCOMPARE(logs.count(QStringLiteral("Error decoding")), 1); // notes.txt skipped without a word
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Loaded 4 cards for A.")));
}

void StoreCardsTest::launchReadIsHandedToTheStore()
{
    Sandbox sandbox;
    const QString root = FileSystemDataManager::rootDirectoryFor(sandbox.root());
    QDir().mkpath(root);
    const QString later =
        makeYearFolder(root, QStringLiteral("Later"), metadataJson(QUuid::createUuid(), 1, 2023, QStringLiteral("da")));
    const QString first =
        makeYearFolder(root, QStringLiteral("First"), metadataJson(QUuid::createUuid(), 0, 2024, QStringLiteral("en")));
    makeYearFolder(root, QStringLiteral("Bare"), std::nullopt); // its metadata is written by the listing
    const CardFileContent front = card(utc(2024, 5, 15), QStringLiteral("front"));
    const CardFileContent older = card(utc(2024, 1, 10));
    placeCard(first, QStringLiteral("2024_20.week"), front);
    placeCard(first, QStringLiteral("2024_2.week"), older);
    placeCard(later, QStringLiteral("2023_40.week"), card(utc(2023, 10, 1)));
    const std::shared_ptr<WeekCalendar> cal = sandbox.options().calendar;

    const auto fields = [](const QList<FileTimeline> &years) {
        QStringList out;
        for (const FileTimeline &y : years)
            out.append(QStringLiteral("%1 %2 %3 %4 %5 %6")
                           .arg(y.id.toString(), y.name, y.path)
                           .arg(y.year)
                           .arg(int(y.language))
                           .arg(y.displayOrder));
        return out;
    };

    // The launch lists the years as the store would, and reads the first year's newest week.
    // The front card's file is named before it is read.
    std::optional<QUuid> frontSeen;
    QString foundPath;
    bool foundBeforeRead = false;
    std::atomic_bool frontWorkDone = false;
    std::shared_ptr<StoreLaunchRead> launch = StoreLaunchRead::start(
        root, cal,
        [&](const std::optional<CardFileContent> &c) {
            frontSeen = c ? std::optional(c->id) : std::nullopt;
            frontWorkDone = true;
        },
        [&](const QString &path, const StoreFiles::FileStamp &) {
            foundPath = path;
            foundBeforeRead = !frontSeen;
        });
    const std::optional<QList<FileTimeline>> listed = launch->takeTimelines();
    QVERIFY(listed);
    QCOMPARE(fields(*listed), fields(FileSystemDataManager::readTimelines(root, *cal)));
    QCOMPARE(listed->constFirst().name, QStringLiteral("First"));
    QVERIFY(!launch->takeTimelines()); // taken once
    QTRY_VERIFY_WITH_TIMEOUT(frontWorkDone, 10000);
    QCOMPARE(frontSeen, std::optional<QUuid>(front.id));
    QCOMPARE(foundPath, first + QStringLiteral("/2024_20.week"));
    QVERIFY(foundBeforeRead);
    QVERIFY(!launch->takeCard(first + QStringLiteral("/2024_2.week"))); // not the file it read
    QCOMPARE(launch->takeCard(first + QStringLiteral("/2024_20.week"))->notes, front.notes);
    launch.reset();

    // A store of another folder leaves it alone.
    launch = StoreLaunchRead::start(root, cal, {});
    {
        FileSystemDataManager::Options options = sandbox.options();
        options.rootDirectory = sandbox.dir->path() + QStringLiteral("/Elsewhere");
        options.launchRead = launch;
        std::unique_ptr<FileSystemDataManager> other = loadedStore(options);
        QVERIFY(launch->takeTimelines());
    }

    // The store takes the listing; a front card written since the launch read it is read anew.
    frontWorkDone = false;
    launch = StoreLaunchRead::start(root, cal, [&frontWorkDone](const std::optional<CardFileContent> &) {
        frontWorkDone = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(frontWorkDone, 10000);
    CardFileContent rewritten = front;
    rewritten.notes = QStringLiteral("written after the launch read it");
    placeCard(first, QStringLiteral("2024_20.week"), rewritten);
    FileSystemDataManager::Options options = sandbox.options();
    options.launchRead = launch;
    std::unique_ptr<FileSystemDataManager> store = loadedStore(options);
    QCOMPARE(fields(store->timelines()), fields(*listed));
    store->loadCards(store->timelines().constFirst());
    QTRY_VERIFY(!store->isLoadingCards());
    QCOMPARE(ids(store->selectedTimelineCards()), QList<QUuid>({front.id, older.id}));
    QCOMPARE(store->selectedTimelineCards().constFirst().notes, rewritten.notes);
}

// The launch reads the front card of the year at position 0 while the other
// years are still being read. Here a year placed before it (a negative
// position, as a hand-edited folder may hold) is first: the card read is not
// the store's, and the store reads the first year's cards itself.
void StoreCardsTest::launchReadGuessesTheFirstYearWrongly()
{
    Sandbox sandbox;
    const QString root = FileSystemDataManager::rootDirectoryFor(sandbox.root());
    QDir().mkpath(root);
    const QString zero =
        makeYearFolder(root, QStringLiteral("Zero"), metadataJson(QUuid::createUuid(), 0, 2024, QStringLiteral("en")));
    const QString before = makeYearFolder(root, QStringLiteral("Before"),
                                          metadataJson(QUuid::createUuid(), -5, 2024, QStringLiteral("en")));
    const CardFileContent zeroFront = card(utc(2024, 5, 15), QStringLiteral("zero"));
    const CardFileContent beforeFront = card(utc(2024, 3, 6), QStringLiteral("before"));
    placeCard(zero, QStringLiteral("2024_20.week"), zeroFront);
    placeCard(before, QStringLiteral("2024_10.week"), beforeFront);

    std::optional<QUuid> frontSeen;
    std::atomic_bool frontWorkDone = false;
    std::shared_ptr<StoreLaunchRead> launch =
        StoreLaunchRead::start(root, sandbox.options().calendar, [&](const std::optional<CardFileContent> &c) {
            frontSeen = c ? std::optional(c->id) : std::nullopt;
            frontWorkDone = true;
        });
    QTRY_VERIFY_WITH_TIMEOUT(frontWorkDone, 10000);
    QCOMPARE(frontSeen, std::optional<QUuid>(zeroFront.id)); // the guess
    FileSystemDataManager::Options options = sandbox.options();
    options.launchRead = launch;
    std::unique_ptr<FileSystemDataManager> store = loadedStore(options);
    QCOMPARE(store->timelines().constFirst().name, QStringLiteral("Before"));
    store->loadCards(store->timelines().constFirst());
    QTRY_VERIFY(!store->isLoadingCards());
    QCOMPARE(ids(store->selectedTimelineCards()), QList<QUuid>({beforeFront.id}));
    QCOMPARE(store->selectedTimelineCards().constFirst().notes, beforeFront.notes);
}

void StoreCardsTest::largePicturesAreReadOneAfterAnother()
{
    // A picture's text that fills most of its file becomes the card's picture
    // in the buffer the file was read into; the next read on the thread needs
    // a buffer of its own. Pictures of several sizes, one given twice, one
    // with escapes, read in a row on one thread, each keep their own text.
    Sandbox sandbox;
    const QString folder = sandbox.root();
    QDir().mkpath(folder);
    const auto text = [](qsizetype size, char fill) {
        QByteArray bytes(size, fill);
        for (qsizetype i = 0; i < size; i += 97)
            bytes[i] = 'A' + char(i % 26);
        return bytes;
    };
    struct Case
    {
        const char *name;
        QByteArray json;
        std::optional<QByteArray> picture;
    };
    const QByteArray big = text(3 * 1024 * 1024, 'x');
    const QByteArray bigger = text(5 * 1024 * 1024 + 17, 'y');
    const QByteArray small = text(1000, 'z');
    const QByteArray head = R"({"id":"6F1C1E0A-3B5C-4B7E-9C6A-2D3E4F5A6B7C","timestamp":"2024-05-15T10:00:00Z",)";
    const QList<Case> cases = {
        {"big", head + R"("notes":"a","imageData":")" + big + R"("})", big},
        {"bigger, notes after it", head + R"("imageData":")" + bigger + R"(","notes":"b"})", bigger},
        {"small", head + R"("imageData":")" + small + R"("})", small},
        {"big, then none", head + R"("imageData":")" + big + R"(","imageData":null})", std::nullopt},
        {"none, then big", head + R"("imageData":null,"imageData":")" + big + R"("})", big},
        {"big with escapes", head + R"("imageData":"ab\/)" + big + R"("})", QByteArray("ab/") + big},
        {"big again", head + R"("notes":"c","imageData":")" + bigger + R"("})", bigger},
    };
    for (const Case &c : cases) {
        const QString path = folder + QStringLiteral("/%1.week").arg(QString::fromLatin1(c.name));
        writeFile(path, c.json);
    }
    QList<CardResult> results;
    for (const Case &c : cases)
        results.append(StoreCoding::readCardFile(folder + QStringLiteral("/%1.week").arg(QString::fromLatin1(c.name))));
    // Checked once all are read: a later read writes over nothing handed out before.
    for (qsizetype i = 0; i < cases.size(); ++i) {
        QVERIFY2(results[i], cases[i].name);
        QVERIFY2(results[i]->imageData == cases[i].picture, cases[i].name);
    }
}

void StoreCardsTest::deeplyNestedCardIsSkipped()
{
    // A 640 KB card whose unknown key holds 320,000 nested arrays, in the week
    // the launch reads first: it is skipped like any unreadable card.
    Sandbox sandbox;
    const QString root = FileSystemDataManager::rootDirectoryFor(sandbox.root());
    QDir().mkpath(root);
    const QString folder =
        makeYearFolder(root, QStringLiteral("A"), metadataJson(QUuid::createUuid(), 0, 2024, QStringLiteral("en")));
    const CardFileContent kept = card(utc(2024, 1, 10));
    placeCard(folder, QStringLiteral("2024_2.week"), kept);
    QByteArray deep = cardJson(card(utc(2024, 5, 15)));
    deep.chop(2); // "\n}"
    deep += ",\n  \"x\" : " + QByteArray(320000, '[') + QByteArray(320000, ']') + "\n}";
    writeFile(folder + QStringLiteral("/2024_20.week"), deep);

    LogCapture logs;
    bool frontWorkRan = false;
    FileSystemDataManager::Options options = sandbox.options();
    options.launchRead = StoreLaunchRead::start(
        root, options.calendar, [&frontWorkRan](const std::optional<CardFileContent> &) { frontWorkRan = true; });
    std::unique_ptr<FileSystemDataManager> store = loadedStore(options);
    store->loadCards(store->timelines().constFirst());
    QTRY_VERIFY(!store->isLoadingCards());
    QVERIFY(frontWorkRan);
    QCOMPARE(ids(store->selectedTimelineCards()), QList<QUuid>{kept.id});
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error decoding card file 2024_20.week in A: ")));
}

void StoreCardsTest::launchReadSurvivesAFileCutShort()
{
    // Another program (a second instance, a file-syncing tool) may shorten the
    // front card's file while the launch reads it. A file mapped into memory
    // would then end the process; a file read into memory only fails its read.
    // A watcher cuts the file short as soon as the launch has it open or mapped.
    Sandbox sandbox;
    const QString root = FileSystemDataManager::rootDirectoryFor(sandbox.root());
    QDir().mkpath(root);
    const QString folder =
        makeYearFolder(root, QStringLiteral("A"), metadataJson(QUuid::createUuid(), 0, 2024, QStringLiteral("en")));
    const CardFileContent older = card(utc(2024, 1, 10));
    placeCard(folder, QStringLiteral("2024_2.week"), older);
    CardFileContent front = card(utc(2024, 5, 15));
    front.imageData = QByteArray(40 * 1024 * 1024, 'A');
    const QString frontPath = folder + QStringLiteral("/2024_20.week");
    placeCard(folder, QStringLiteral("2024_20.week"), front);
    const QByteArray nativePath = QFile::encodeName(QFileInfo(frontPath).canonicalFilePath());

    std::atomic_bool done = false;
    std::atomic_bool mapped = false;
    std::thread watcher([&] {
        const auto mentions = [&nativePath](const char *procFile) {
            QFile file(QString::fromLatin1(procFile));
            return file.open(QIODevice::ReadOnly) && file.readAll().contains(nativePath);
        };
        const auto isOpen = [&nativePath] {
            const QStringList fds =
                QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::NoDotAndDotDot);
            for (const QString &fd : fds) {
                if (QFile::encodeName(QFile::symLinkTarget(QStringLiteral("/proc/self/fd/") + fd)) == nativePath)
                    return true;
            }
            return false;
        };
        bool cut = false;
        while (!done) {
            const bool isMapped = mentions("/proc/self/maps");
            mapped = mapped || isMapped;
            if (!cut && (isMapped || isOpen())) {
                cut = ::truncate(nativePath.constData(), 100) == 0;
            }
        }
    });
    FileSystemDataManager::Options options = sandbox.options();
    options.launchRead = StoreLaunchRead::start(root, options.calendar,
                                                [&done](const std::optional<CardFileContent> &) { done = true; });
    // The work after the front card ends the watch (or the wait gives up).
    const bool frontWorkDone = QTest::qWaitFor([&done] { return done.load(); }, 60000);
    done = true;
    watcher.join();
    QVERIFY(frontWorkDone);
    QVERIFY(!mapped);

    // The store still loads the year; the front card is whatever the file holds now.
    std::unique_ptr<FileSystemDataManager> store = loadedStore(options);
    store->loadCards(store->timelines().constFirst());
    QTRY_VERIFY(!store->isLoadingCards());
    QVERIFY(ids(store->selectedTimelineCards()).contains(older.id));
}

void StoreCardsTest::loadOfMissingFolderPublishesEmpty()
{
    CardsFixture f;
    placeCard(f.a.path, QStringLiteral("2024_1.week"), card(utc(2024, 1, 3)));
    f.load(f.a);
    QCOMPARE(f.store->selectedTimelineCards().size(), 1);
    QVERIFY(QDir(f.a.path).removeRecursively());
    LogCapture logs;
    f.load(f.a);
    QVERIFY(f.store->selectedTimelineCards().isEmpty());
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error listing card files for timeline A: ")));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Loaded 0 cards for A.")));
}

void StoreCardsTest::lastRequestedLoadWins()
{
    CardsFixture f;
    const CardFileContent inA = card(utc(2024, 1, 3));
    const CardFileContent inB = card(utc(2024, 2, 3));
    placeCard(f.a.path, QStringLiteral("2024_1.week"), inA);
    placeCard(f.b.path, QStringLiteral("2024_5.week"), inB);

    f.store->loadCards(f.a);
    f.store->loadCards(f.b);
    QTRY_VERIFY(!f.store->isLoadingCards());
    QCOMPARE(ids(f.store->selectedTimelineCards()), QList<QUuid>{inB.id});

    // A clear while a load runs wins over that load...
    f.store->loadCards(f.a);
    f.store->loadCards(std::nullopt);
    QTRY_VERIFY(!f.store->isLoadingCards());
    QVERIFY(f.store->selectedTimelineCards().isEmpty());
    QVERIFY(!f.store->idOfCurrentlyLoadedCards());

    // ...and a load asked for after a clear wins over the clear.
    f.store->loadCards(std::nullopt);
    f.store->loadCards(f.b);
    QTRY_VERIFY(!f.store->isLoadingCards());
    QCoreApplication::processEvents();
    QCOMPARE(ids(f.store->selectedTimelineCards()), QList<QUuid>{inB.id});
    QCOMPARE(f.store->idOfCurrentlyLoadedCards(), std::optional<QUuid>(f.b.id));
}

// Every list the store publishes, with the loading flags at that moment.
struct Publications
{
    explicit Publications(FileSystemDataManager *store)
    {
        QObject::connect(store, &FileSystemDataManager::selectedTimelineCardsChanged, &context, [this, store] {
            lists.append(store->selectedTimelineCards());
            stillLoading.append(store->isLoadingCards());
        });
        QObject::connect(store, &FileSystemDataManager::isLoadingCardsChanged, &context, [this, store] {
            if (!store->isLoadingCards())
                shownWhenDone.append(ids(store->selectedTimelineCards()));
        });
    }
    QObject context; // ends the connections with this record
    QList<QList<CardFileContent>> lists;
    QList<bool> stillLoading;
    QList<QList<QUuid>> shownWhenDone; // the list on show each time loading ended
};

// Six cards in A, one a week from the first of May 2024 back, named by their week.
QList<CardFileContent> placeWeeklyCards(const FileTimeline &year, int count = 6)
{
    QList<CardFileContent> cards;
    for (int i = 0; i < count; ++i) {
        const CardFileContent c = card(utc(2024, 5, 1).addDays(-7 * i), QStringLiteral("week %1").arg(i));
        placeCard(year.path, QStringLiteral("2024_%1.week").arg(18 - i), c);
        cards.append(c);
    }
    return cards;
}

void StoreCardsTest::loadShowsNewestCardsFirst()
{
    CardsFixture f;
    const CardFileContent older = card(utc(2023, 12, 27));
    const CardFileContent january = card(utc(2024, 1, 10));
    CardFileContent february = card(utc(2024, 2, 28));
    february.imageData = QByteArray("/9j/4AAQSkZJRgABAQ==");
    const CardFileContent march = card(utc(2024, 3, 6));
    const CardFileContent may = card(utc(2024, 5, 15));
    const CardFileContent misnamed = card(utc(2024, 1, 3)); // its name says week 30
    const CardFileContent unnamed = card(utc(2024, 6, 5));  // its name gives no week
    placeCard(f.a.path, QStringLiteral("2023_52.week"), older);
    placeCard(f.a.path, QStringLiteral("2024_10.week"), march);
    placeCard(f.a.path, QStringLiteral("2024_2.week"), january);
    placeCard(f.a.path, QStringLiteral("2024_20.week"), may);
    placeCard(f.a.path, QStringLiteral("2024_30.week"), misnamed);
    placeCard(f.a.path, QStringLiteral("2024_9.week"), february);
    placeCard(f.a.path, QStringLiteral("odd.week"), unnamed);

    Publications published(f.store.get());
    QSignalSpy more(f.store.get(), &FileSystemDataManager::isLoadingMoreCardsChanged);
    // Once cards of the load are on show, the store never again says it is
    // loading with nothing on show yet (the window would take the cards away).
    bool backToLoading = false;
    QObject context;
    for (const auto changed :
         {&FileSystemDataManager::isLoadingCardsChanged, &FileSystemDataManager::isLoadingMoreCardsChanged}) {
        QObject::connect(f.store.get(), changed, &context, [&] {
            backToLoading = backToLoading
                || (!published.lists.isEmpty() && f.store->isLoadingCards() && !f.store->isLoadingMoreCards());
        });
    }
    LogCapture logs;
    f.load(f.a);
    QVERIFY(!backToLoading);

    // Files are read latest week first (by name only); what has been read is
    // shown after one card and after four, each list newest first by date; the
    // whole list comes last, ordered by date whatever the names say.
    QCOMPARE(published.lists.size(), 3);
    QCOMPARE(ids(published.lists[0]), QList<QUuid>{misnamed.id});
    QCOMPARE(ids(published.lists[1]), QList<QUuid>({may.id, march.id, february.id, misnamed.id}));
    QCOMPARE(ids(published.lists[2]),
             QList<QUuid>({unnamed.id, may.id, march.id, february.id, january.id, misnamed.id, older.id}));
    QCOMPARE(published.stillLoading, QList<bool>({true, true, true}));
    QCOMPARE(published.shownWhenDone, QList<QList<QUuid>>{ids(published.lists[2])});
    QCOMPARE(more.size(), 2);
    QVERIFY(!f.store->isLoadingMoreCards());
    QCOMPARE(logs.count(QStringLiteral("[FSDM] Loaded ")), 1);
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Loaded 7 cards for A.")));
    // A card is only ever shown whole: with its picture.
    for (const QList<CardFileContent> &list : published.lists) {
        for (const CardFileContent &c : list) {
            if (c.id == february.id)
                QCOMPARE(c.imageData, february.imageData);
        }
    }

    // One card: shown once, as the whole list.
    Publications single(f.store.get());
    f.load(f.b);
    placeCard(f.b.path, QStringLiteral("2024_1.week"), older);
    f.load(f.b);
    QCOMPARE(single.lists.size(), 2);
    QVERIFY(single.lists[0].isEmpty());
    QCOMPARE(ids(single.lists[1]), QList<QUuid>{older.id});
}

void StoreCardsTest::supersededLoadShowsNothing()
{
    CardsFixture f;
    const QList<CardFileContent> inA = placeWeeklyCards(f.a);
    const CardFileContent inB = card(utc(2024, 2, 7));
    placeCard(f.b.path, QStringLiteral("2024_6.week"), inB);

    // Another year asked for: nothing of A is shown, and the loading state
    // lasts until B's cards are on show.
    {
        Publications published(f.store.get());
        f.store->loadCards(f.a);
        f.store->loadCards(f.b);
        QTRY_VERIFY(!f.store->isLoadingCards());
        QCOMPARE(published.lists.size(), 1);
        QCOMPARE(ids(published.lists[0]), QList<QUuid>{inB.id});
        QCOMPARE(published.shownWhenDone, QList<QList<QUuid>>{{inB.id}});
    }
    // The same year asked for again: only the second load shows its cards.
    {
        Publications published(f.store.get());
        f.store->loadCards(f.a);
        f.store->loadCards(f.a);
        QTRY_VERIFY(!f.store->isLoadingCards());
        QList<qsizetype> sizes;
        for (const QList<CardFileContent> &list : published.lists)
            sizes.append(list.size());
        QCOMPARE(sizes, QList<qsizetype>({1, 4, 6}));
        QCOMPARE(published.shownWhenDone.size(), 1);
        QCOMPARE(published.shownWhenDone[0], ids(inA));
    }
    // A clear: none of A's cards is ever shown.
    {
        f.store->loadCards(f.b);
        QTRY_VERIFY(!f.store->isLoadingCards());
        Publications published(f.store.get());
        f.store->loadCards(f.a);
        f.store->loadCards(std::nullopt);
        QTRY_VERIFY(!f.store->isLoadingCards());
        QTRY_VERIFY(!f.store->idOfCurrentlyLoadedCards());
        QCOMPARE(published.lists.size(), 1);
        QVERIFY(published.lists[0].isEmpty());
        QVERIFY(!f.store->isLoadingMoreCards());
    }
}

void StoreCardsTest::yearSwitchReadsTheRestOnceTheViewAsks()
{
    CardsFixture f;
    const QList<CardFileContent> inA = placeWeeklyCards(f.a);
    const CardFileContent inB = card(utc(2024, 2, 7));
    placeCard(f.b.path, QStringLiteral("2024_6.week"), inB);
    f.load(f.b);
    // Only the view's report, another load or the view's going reads on.
    f.store->setFrontCardFirst(true);

    // Another year: its newest card alone, the rest once the view has shown it.
    {
        Publications published(f.store.get());
        f.store->loadCards(f.a);
        QTRY_COMPARE(published.lists.size(), 1);
        QCOMPARE(ids(published.lists[0]), QList<QUuid>{inA[0].id});
        QVERIFY(f.store->isLoadingMoreCards());
        // A report of another card (the year shown before) asks for nothing.
        f.store->frontCardShown(inB.id);
        f.store->frontCardShown(inA[0].id);
        QTRY_VERIFY(!f.store->isLoadingCards());
        QCOMPARE(published.shownWhenDone, QList<QList<QUuid>>{ids(inA)});
    }
    // The year on show loaded again does not wait.
    f.load(f.a);
    QCOMPARE(ids(f.store->selectedTimelineCards()), ids(inA));
    // Switched on before the front card was shown: the next load is not held up.
    {
        f.load(f.b);
        Publications published(f.store.get());
        f.store->loadCards(f.a);
        QTRY_COMPARE(published.lists.size(), 1);
        f.store->loadCards(f.b);
        QTRY_VERIFY(!f.store->isLoadingCards());
        QCOMPARE(published.shownWhenDone, QList<QList<QUuid>>{{inB.id}});
    }
    // The view gone, the rest is read at once.
    f.store->loadCards(f.a);
    QTRY_VERIFY(f.store->isLoadingMoreCards());
    f.store->setFrontCardFirst(false);
    QTRY_VERIFY(!f.store->isLoadingCards());
    QCOMPARE(ids(f.store->selectedTimelineCards()), ids(inA));
    // Nor is the store's end held up.
    f.load(f.b);
    f.store->setFrontCardFirst(true);
    f.store->loadCards(f.a);
    QTRY_VERIFY(f.store->isLoadingMoreCards());
    f.store.reset();
}

void StoreCardsTest::saveDuringAYearSwitchWaitsForNoView()
{
    CardsFixture f;
    const QList<CardFileContent> inA = placeWeeklyCards(f.a);
    placeCard(f.b.path, QStringLiteral("2024_6.week"), card(utc(2024, 2, 7)));
    f.load(f.b);
    f.store->setFrontCardFirst(true);

    // A save queued while another year's front card is on show and its view has
    // not reported it shown yet is written at once, not after the view.
    f.store->loadCards(f.a);
    QTRY_VERIFY(f.store->isLoadingMoreCards());
    const CardFileContent added = card(utc(2024, 5, 15), QStringLiteral("typed during the switch"));
    std::optional<bool> saved;
    f.store->saveCard(added, std::nullopt, f.a, [&](CardResult done) { saved = done.has_value(); });
    QTRY_VERIFY_WITH_TIMEOUT(saved, 2000);
    QVERIFY(*saved);
    QVERIFY(f.store->isLoadingMoreCards());

    // The rest, read once the view asks, holds the saved card.
    f.store->frontCardShown(inA[0].id);
    QTRY_VERIFY(!f.store->isLoadingCards());
    QCOMPARE(ids(f.store->selectedTimelineCards()), QList<QUuid>{added.id} + ids(inA));
}

void StoreCardsTest::aSwitchStopsTheLoadOfTheYearLeft()
{
    // Counts the files of B that loads come to, and holds the worker at the
    // second (the first of B's rest) until the test lets it go.
    std::atomic<bool> watching{false};
    QString folderB;
    std::atomic<int> readsOfB{0};
    QSemaphore heldInB;
    QSemaphore letGo;
    CardsFixture f("en_US", [&](FileSystemDataManager::Options &options) {
        options.beforeCardRead = [&](const QString &path) {
            if (!watching.load() || !path.startsWith(folderB + QLatin1Char('/')))
                return;
            if (++readsOfB == 2) {
                heldInB.release();
                (void)letGo.tryAcquire(1, 10000);
            }
        };
    });
    const QList<CardFileContent> inA = placeWeeklyCards(f.a);
    const QList<CardFileContent> inB = placeWeeklyCards(f.b);
    f.load(f.a);
    f.store->setFrontCardFirst(true);
    folderB = f.b.path;
    watching = true;

    // B's front card is shown and the view asks for the rest of B.
    f.store->loadCards(f.b);
    QTRY_VERIFY(f.store->isLoadingMoreCards());
    QCOMPARE(ids(f.store->selectedTimelineCards()), QList<QUuid>{inB[0].id});
    f.store->frontCardShown(inB[0].id);
    QVERIFY(heldInB.tryAcquire(1, 10000));

    // Back to A while the rest of B is being read, and a save in B and a
    // delete in A right behind it: A's front card comes before the rest of B
    // is read, nothing of B is shown any more, and the save and the delete
    // are made in their order.
    Publications published(f.store.get());
    int readsOfBWhenAShown = -1;
    QObject context;
    connect(f.store.get(), &FileSystemDataManager::selectedTimelineCardsChanged, &context, [&] {
        if (readsOfBWhenAShown < 0 && ids(f.store->selectedTimelineCards()) == QList<QUuid>{inA[0].id})
            readsOfBWhenAShown = readsOfB;
    });
    f.store->loadCards(f.a);
    const CardFileContent addedToB = card(utc(2024, 5, 8), QStringLiteral("typed in B"));
    CardResult saved;
    std::optional<bool> deleted;
    f.store->saveCard(addedToB, std::nullopt, f.b, [&](CardResult done) { saved = done; });
    f.store->deleteCard(inA.last(), f.a, [&](bool ok) { deleted = ok; });
    letGo.release();
    QTRY_VERIFY(readsOfBWhenAShown >= 0);
    QCOMPARE(readsOfBWhenAShown, 2);
    f.store->frontCardShown(inA[0].id);
    QTRY_VERIFY(!f.store->isLoadingCards());
    QTRY_VERIFY(saved && deleted);
    QCOMPARE(saved->id, addedToB.id);
    QVERIFY(*deleted);
    QCOMPARE(readsOfB.load(), 2);
    QVERIFY(QFile::exists(f.b.path + QStringLiteral("/2024_19.week")));
    QList<QUuid> expected = ids(inA);
    expected.removeLast();
    QCOMPARE(ids(f.store->selectedTimelineCards()), expected);
    for (const QList<CardFileContent> &list : std::as_const(published.lists)) {
        for (const CardFileContent &c : list)
            QVERIFY(ids(inA).contains(c.id));
    }
    watching = false;

    // A clear while another year's front card waits for its view, or before
    // it is read: that load ends, and nothing is loading any more.
    f.store->loadCards(f.b);
    QTRY_VERIFY(f.store->isLoadingMoreCards());
    f.store->loadCards(std::nullopt);
    QTRY_VERIFY(!f.store->isLoadingCards());
    f.load(f.a);
    f.store->loadCards(f.b);
    f.store->loadCards(std::nullopt);
    QTRY_VERIFY(!f.store->isLoadingCards());
    QVERIFY(f.store->selectedTimelineCards().isEmpty());
}

void StoreCardsTest::saveAndDeleteDuringLoadAreKept()
{
    CardsFixture f;
    const QList<CardFileContent> inA = placeWeeklyCards(f.a);
    Publications published(f.store.get());

    // As soon as the first card shows, its notes are saved and the oldest card
    // (not read yet) is deleted.
    CardFileContent edited = inA.first();
    edited.notes = QStringLiteral("typed while loading");
    CardResult saved;
    std::optional<bool> deleted;
    QMetaObject::Connection once;
    once = connect(f.store.get(), &FileSystemDataManager::selectedTimelineCardsChanged, this, [&] {
        QObject::disconnect(once);
        QCOMPARE(ids(f.store->selectedTimelineCards()), QList<QUuid>{edited.id});
        QVERIFY(f.store->isLoadingCards());
        f.store->saveCard(edited, std::nullopt, f.a, [&](CardResult result) { saved = result; });
        f.store->deleteCard(inA.last(), f.a, [&](bool ok) { deleted = ok; });
    });
    f.store->loadCards(f.a);
    QTRY_VERIFY(saved && deleted);
    QVERIFY(*deleted);

    // The whole list of the load came first; the save and the delete were
    // applied over it, and no later list undid them.
    QCOMPARE(published.lists.size(), 5);
    QCOMPARE(published.lists[2].size(), 6);
    QList<QUuid> expected = ids(inA);
    expected.removeLast();
    const QList<CardFileContent> shown = f.store->selectedTimelineCards();
    QCOMPARE(ids(shown), expected);
    QCOMPARE(shown.first().notes, edited.notes);
    QCoreApplication::processEvents();
    QCOMPARE(f.store->selectedTimelineCards().first().notes, edited.notes);
    QCOMPARE(StoreCoding::readCardFile(f.a.path + QStringLiteral("/2024_18.week"))->notes, edited.notes);
    QVERIFY(!QFile::exists(f.a.path + QStringLiteral("/2024_13.week")));
}

void StoreCardsTest::saveUpdatesShownCards()
{
    CardsFixture f;
    const CardFileContent march = card(utc(2024, 3, 13));
    const CardFileContent january = card(utc(2024, 1, 10));
    placeCard(f.a.path, QStringLiteral("2024_11.week"), march);
    placeCard(f.a.path, QStringLiteral("2024_2.week"), january);
    f.load(f.a);
    LogCapture logs;

    // A new card is added and the list sorted again, newest first.
    const CardFileContent may = card(utc(2024, 5, 8, 9, 30));
    const CardResult saved = f.save(may, std::nullopt, f.a);
    QVERIFY(saved);
    QCOMPARE(ids(f.store->selectedTimelineCards()), QList<QUuid>({may.id, march.id, january.id}));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Added new card %1 to memory for timeline: A").arg(uuidText(may.id))));
    const QString mayFile = f.a.path + QStringLiteral("/2024_19.week");
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Saved card JSON with embedded image to ") + mayFile));
    QCOMPARE(StoreCoding::readCardFile(mayFile)->notes, may.notes);

    // A known card is replaced where it stands.
    CardFileContent edited = january;
    edited.notes = QStringLiteral("edited");
    QVERIFY(f.save(edited, std::nullopt, f.a));
    QCOMPARE(ids(f.store->selectedTimelineCards()), QList<QUuid>({may.id, march.id, january.id}));
    QCOMPARE(f.store->selectedTimelineCards().last().notes, std::optional<QString>(QStringLiteral("edited")));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Updated card %1 in memory for timeline: A").arg(uuidText(january.id))));

    // A card of another year is written but leaves the shown list alone.
    const CardFileContent other = card(utc(2024, 4, 4));
    QCOMPARE(f.save(other, std::nullopt, f.b)->id, other.id);
    QCOMPARE(f.store->selectedTimelineCards().size(), 3);
    QCOMPARE(cardFiles(f.b.path), QStringList{QStringLiteral("2024_14.week")});
}

void StoreCardsTest::savePictureBytes()
{
    CardsFixture f;
    CardFileContent c = card(utc(2024, 6, 5));
    const QByteArray jpeg("\xFF\xD8\xFF\xE0 fake jpeg \xFF\xD9", 18);

    const CardResult withPicture = f.save(c, jpeg, f.a);
    QCOMPARE(withPicture->imageData, std::optional<QByteArray>(jpeg.toBase64()));
    const QString file = f.a.path + QStringLiteral("/2024_23.week");
    QCOMPARE(StoreCoding::readCardFile(file)->imageData, std::optional<QByteArray>(jpeg.toBase64()));

    // No bytes: the card keeps the picture it carries.
    c.imageData = jpeg.toBase64();
    c.notes = QStringLiteral("later");
    QCOMPARE(f.save(c, std::nullopt, f.a)->imageData, std::optional<QByteArray>(jpeg.toBase64()));
    QCOMPARE(StoreCoding::readCardFile(file)->imageData, std::optional<QByteArray>(jpeg.toBase64()));

    // Empty bytes: an empty picture text, which is not the same as none.
    const CardResult empty = f.save(c, QByteArray(""), f.a);
    QVERIFY(empty->imageData && empty->imageData->isEmpty());
    QVERIFY(readFile(file).contains("\"imageData\" : \"\""));
}

void StoreCardsTest::saveIndicatorAndSavedSignal()
{
    CardsFixture f;
    QSignalSpy indicator(f.store.get(), &FileSystemDataManager::showingSavingIndicatorChanged);
    LogCapture logs;
    CardFileContent c = card(utc(2024, 6, 5));

    bool called = false;
    f.store->saveCard(c, std::nullopt, f.a, [&](CardResult) { called = true; });
    QVERIFY(!called);
    QTRY_VERIFY(called);
    QVERIFY(f.store->showingSavingIndicator());
    QTRY_VERIFY(!f.store->showingSavingIndicator()); // shortened from 0.8 s
    QCOMPARE(indicator.size(), 2);

    // Every successful save is announced with the card as written and its year.
    QSignalSpy saved(f.store.get(), &FileSystemDataManager::cardSaved);
    for (int i = 0; i < 3; ++i) {
        c.notes = QString::number(i);
        QVERIFY(f.save(c, std::nullopt, f.a));
    }
    QVERIFY(f.save(card(utc(2024, 7, 5)), std::nullopt, f.b));
    QCOMPARE(saved.size(), 4);
    QCOMPARE(saved.at(2).at(0).value<CardFileContent>().notes, std::optional<QString>(QStringLiteral("2")));
    QCOMPARE(saved.at(2).at(1).value<FileTimeline>().id, f.a.id);
    QCOMPARE(saved.at(3).at(1).value<FileTimeline>().id, f.b.id);
}

void StoreCardsTest::saveNeverReplacesAnotherCard()
{
    CardsFixture f;
    const CardFileContent first = card(utc(2024, 6, 4), QStringLiteral("first"));
    QVERIFY(f.save(first, std::nullopt, f.a));
    const QString file = f.a.path + QStringLiteral("/2024_23.week");
    const QByteArray before = readFile(file);
    LogCapture logs;

    // Another card of the same week: refused, the file untouched.
    const CardFileContent second = card(utc(2024, 6, 6), QStringLiteral("second"));
    QVERIFY(!f.save(second, std::nullopt, f.a));
    QCOMPARE(readFile(file), before);
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error saving card JSON 2024_23.week: ")));
    QTRY_VERIFY(!f.store->showingSavingIndicator());

    // A file that cannot be read as a card is not overwritten either.
    writeFile(f.a.path + QStringLiteral("/2024_30.week"), "precious but broken");
    QVERIFY(!f.save(card(utc(2024, 7, 24)), std::nullopt, f.a));
    QCOMPARE(readFile(f.a.path + QStringLiteral("/2024_30.week")), QByteArray("precious but broken"));

    // The same card is saved again in place.
    CardFileContent again = first;
    again.notes = QStringLiteral("first, edited");
    QVERIFY(f.save(again, std::nullopt, f.a));
    QCOMPARE(StoreCoding::readCardFile(file)->notes, again.notes);
}

void StoreCardsTest::downloadedCardsAreSavedTogether()
{
    // A batch of downloaded cards into the shown year: written as if saved one
    // after another, never over a file that is there, the folder synced after
    // the last rename.
    CardsFixture f;
    const CardFileContent mine = card(utc(2024, 6, 4), QStringLiteral("mine"));
    QVERIFY(f.save(mine, std::nullopt, f.a));
    writeFile(f.a.path + QStringLiteral("/2024_30.week"), "precious but broken");
    f.load(f.a);
    const auto before = filesIn(f.a.path);

    CardFileContent first = card(utc(2024, 3, 13), QStringLiteral("first of week 11"));
    first.imageData = QByteArray(3000, 'Q').toBase64(); // longer than a block of the checks
    const CardFileContent sameWeek = card(utc(2024, 3, 14), QStringLiteral("second of week 11"));
    const CardFileContent overMine = card(utc(2024, 6, 5), QStringLiteral("over mine"));
    CardFileContent mineAgain = mine;
    mineAgain.notes = QStringLiteral("an older copy of mine");
    const CardFileContent overBroken = card(utc(2024, 7, 24), QStringLiteral("over the broken file"));
    const CardFileContent last = card(utc(2024, 10, 2), QStringLiteral("last"));
    const CardFileContent undated{QUuid::createUuid(), QDateTime(), QStringLiteral("no date"), std::nullopt};

    const QString folder = QFileInfo(f.a.path).canonicalFilePath();
    QList<QStringList> seen; // the card files at each sync of the folder
    {
        std::lock_guard lock(fsyncObserverMutex);
        fsyncObserver = [&](int fd) {
            struct stat info;
            if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)
                && QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd)) == folder)
                seen.append(cardFiles(folder));
        };
    }
    LogCapture logs;
    QSignalSpy savedSignal(f.store.get(), &FileSystemDataManager::cardSaved);
    const QList<CardFileContent> batch = {first, sameWeek, overMine, mineAgain, overBroken, undated, last};
    const std::optional<QList<bool>> saved = await<QList<bool>>(
        [&](auto done) { f.store->saveDownloadedCards(batch, f.a, [done](const QList<bool> &s) { done(s); }); });
    {
        std::lock_guard lock(fsyncObserverMutex);
        fsyncObserver = nullptr;
    }
    QCOMPARE(saved, std::optional<QList<bool>>({true, false, false, false, false, false, true}));

    // Two new files, the rest as it was, nothing left behind.
    auto after = filesIn(f.a.path);
    QCOMPARE(after.take(QStringLiteral("2024_11.week")), cardJson(first));
    QCOMPARE(after.take(QStringLiteral("2024_40.week")), cardJson(last));
    QCOMPARE(after, before);
    QVERIFY(!seen.isEmpty());
    QVERIFY(seen.constLast().contains(QStringLiteral("2024_11.week")));
    QVERIFY(seen.constLast().contains(QStringLiteral("2024_40.week")));
    QVERIFY(logs.contains(
        QStringLiteral("[FSDM] Error saving card JSON 2024_11.week: the file already holds another card")));
    QVERIFY(
        logs.contains(QStringLiteral("[FSDM] Error saving card JSON 2024_23.week: the file already holds this card")));

    // The saved ones are shown, newest first, and announced in their order.
    QCOMPARE(ids(f.store->selectedTimelineCards()), QList<QUuid>({last.id, mine.id, first.id}));
    QCOMPARE(f.store->selectedTimelineCards().constLast().imageData, first.imageData);
    QCOMPARE(savedSignal.size(), 2);
    QCOMPARE(savedSignal.at(0).at(0).value<CardFileContent>().id, first.id);
    QCOMPARE(savedSignal.at(1).at(0).value<CardFileContent>().id, last.id);
    QTRY_VERIFY(!f.store->showingSavingIndicator());
}

void StoreCardsTest::readCardTellsAbsentFromUnreadable_data()
{
    // How the year's folder is set up around the card saved in week 10
    // (file "2024_10.week"), and the name the card is asked for under.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("outcome");
    using Outcome = FileSystemDataManager::CardRead::Outcome;
    QTest::newRow("in its file") << ""
                                 << "2024_10.week" << int(Outcome::read);
    QTest::newRow("no file name given") << ""
                                        << "" << int(Outcome::read);
    QTest::newRow("moved to another file") << "moved"
                                           << "2024_10.week" << int(Outcome::read);
    QTest::newRow("deleted") << "deleted"
                             << "2024_10.week" << int(Outcome::absent);
    QTest::newRow("its file is no card") << "not a card"
                                         << "2024_10.week" << int(Outcome::absent);
    QTest::newRow("a dangling link") << "dangling link"
                                     << "2024_10.week" << int(Outcome::absent);
    QTest::newRow("its file cannot be opened") << "link loop"
                                               << "2024_10.week" << int(Outcome::unreadable);
    QTest::newRow("another file cannot be opened") << "other loop"
                                                   << "2024_11.week" << int(Outcome::unreadable);
    QTest::newRow("a folder by its name") << "folder"
                                          << "2024_10.week" << int(Outcome::unreadable);
    QTest::newRow("the year's folder is gone") << "no year"
                                               << "2024_10.week" << int(Outcome::unreadable);
}

void StoreCardsTest::readCardTellsAbsentFromUnreadable()
{
    QFETCH(QString, setup);
    QFETCH(QString, fileName);
    QFETCH(int, outcome);
    using CardRead = FileSystemDataManager::CardRead;
    CardsFixture f;
    const CardFileContent wanted = card(utc(2024, 3, 6), QStringLiteral("wanted"));
    QVERIFY(f.save(wanted, std::nullopt, f.a));
    QVERIFY(f.save(card(utc(2024, 6, 5), QStringLiteral("another")), std::nullopt, f.a));
    const QString file = f.a.path + QStringLiteral("/2024_10.week");
    const auto link = [](const char *target, const QString &at) {
        return ::symlink(target, QFile::encodeName(at).constData()) == 0;
    };
    if (setup == QLatin1String("moved")) {
        QVERIFY(QFile::rename(file, f.a.path + QStringLiteral("/2024_09.week")));
    } else if (setup == QLatin1String("deleted")) {
        QVERIFY(QFile::remove(file));
    } else if (setup == QLatin1String("not a card")) {
        writeFile(file, "not a card");
    } else if (setup == QLatin1String("dangling link")) {
        QVERIFY(QFile::remove(file));
        QVERIFY(link("nowhere.week", file));
    } else if (setup == QLatin1String("link loop") || setup == QLatin1String("other loop")) {
        // A link that leads to itself: there, but it cannot be opened.
        QVERIFY(QFile::remove(file));
        QVERIFY(link("2024_10.week", file));
    } else if (setup == QLatin1String("folder")) {
        QVERIFY(QFile::remove(file));
        QVERIFY(QDir().mkdir(file));
    } else if (setup == QLatin1String("no year")) {
        QVERIFY(QDir(f.a.path).removeRecursively());
    }

    const std::optional<CardRead> read =
        await<CardRead>([&](auto done) { f.store->readCard(f.a, fileName, wanted.id, done); });
    QVERIFY(read);
    QCOMPARE(int(read->outcome), outcome);
    QCOMPARE(read->card.has_value(), outcome == int(CardRead::Outcome::read));
    if (read->card)
        QCOMPARE(read->card->notes, wanted.notes);
    QCOMPARE(read->error.isEmpty(), outcome != int(CardRead::Outcome::unreadable));
}

void StoreCardsTest::saveIntoMissingFolderFails()
{
    CardsFixture f;
    FileTimeline gone = f.a;
    gone.path = f.sandbox.root() + QStringLiteral("/Gone");
    LogCapture logs;
    QSignalSpy saved(f.store.get(), &FileSystemDataManager::cardSaved);
    QVERIFY(!f.save(card(utc(2024, 6, 5)), std::nullopt, gone));
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error saving card JSON 2024_23.week: ")));
    QTRY_VERIFY(!f.store->showingSavingIndicator());
    QCOMPARE(saved.size(), 0);
    QVERIFY(!QFile::exists(gone.path));
}

void StoreCardsTest::writesSyncTheFolderAfterTheRename()
{
    // After a card or metadata file is renamed into place, its folder is synced
    // (so the new name survives a power cut): some sync of the folder must see
    // the file already holding what was written.
    CardsFixture f;
    const QString folder = QFileInfo(f.a.path).canonicalFilePath();
    const CardFileContent c = card(utc(2024, 3, 13), QStringLiteral("durable"));
    const QString cardPath = f.a.path + QStringLiteral("/2024_11.week");
    const QString metaPath = f.a.path + QStringLiteral("/.timeline_metadata.json");
    QStringList seen; // what the card and metadata files held at each sync of the folder
    {
        std::lock_guard lock(fsyncObserverMutex);
        fsyncObserver = [&](int fd) {
            struct stat info;
            if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)
                || QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd)) != folder)
                return;
            seen.append(QString::fromUtf8(readFile(cardPath) + '|' + readFile(metaPath)));
        };
    }
    QVERIFY(f.save(c, std::nullopt, f.a));
    f.store->waitForPendingWrites();
    const StoreCoding::TimelineMetadata metadata{f.a.id, 0, 2031, QStringLiteral("en")};
    QVERIFY(f.store->saveMetadata(metadata, f.a.path));
    {
        std::lock_guard lock(fsyncObserverMutex);
        fsyncObserver = nullptr;
    }
    const QByteArray cardBytes = cardJson(c);
    QVERIFY(std::any_of(seen.begin(), seen.end(),
                        [&](const QString &state) { return state.startsWith(QString::fromUtf8(cardBytes + '|')); }));
    QVERIFY(seen.constLast().endsWith(QString::fromUtf8('|' + StoreCoding::encodeMetadata(metadata))));
}

void StoreCardsTest::loadRemovesUnfinishedSaves()
{
    // A save killed at its rename leaves "<name>.XXXXXX" beside the file it was
    // to replace. Listing the year removes those of card and metadata files,
    // and nothing else.
    CardsFixture f;
    const CardFileContent kept = card(utc(2024, 3, 13));
    placeCard(f.a.path, QStringLiteral("2024_11.week"), kept);
    const QStringList leftovers = {"2024_11.week.Ab3xYz", "2024_12.week.q1W2e3", ".timeline_metadata.json.ZZ9zz9"};
    const QStringList others = {
        "2024_11.week.bak",  "2024_11.week.Ab3xY", "2024_11.week.Ab3xYz7",        "2024_11.week.Ab-xYz",
        "notes.week.Ab3xYz", "photo.jpg.Ab3xYz",   ".timeline_metadata.json.old", "x.week.AAAAAA"};
    for (const QString &name : leftovers + others)
        writeFile(f.a.path + QLatin1Char('/') + name, cardJson(kept).left(40));
    QVERIFY(QDir(f.a.path).mkdir(QStringLiteral("2024_13.week.AAAAAA")));
    QVERIFY(QFile::link(f.a.path + QStringLiteral("/2024_11.week"), f.a.path + QStringLiteral("/2024_14.week.BBBBBB")));
    LogCapture logs;

    f.load(f.a);
    QCOMPARE(ids(f.store->selectedTimelineCards()), QList<QUuid>{kept.id});
    const QStringList left =
        QDir(f.a.path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : leftovers) {
        QVERIFY2(!left.contains(name), qPrintable(name));
        QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Removed unfinished save %1 in A").arg(name)));
    }
    for (const QString &name : others + QStringList{"2024_13.week.AAAAAA", "2024_14.week.BBBBBB", "2024_11.week"})
        QVERIFY2(left.contains(name), qPrintable(name));
}

void StoreCardsTest::saveAfterRenameFindsTheFolder()
{
    CardsFixture f;
    const FileTimeline before = f.a; // a copy held from before the rename
    QVERIFY(*await<std::optional<FileTimeline>>(
        [&](auto done) { f.store->renameTimeline(f.a, QStringLiteral("Renamed"), done); }));
    const CardFileContent c = card(utc(2024, 6, 5));
    QVERIFY(f.save(c, std::nullopt, before));
    QCOMPARE(cardFiles(f.sandbox.root() + QStringLiteral("/Renamed")), QStringList{QStringLiteral("2024_23.week")});
    QVERIFY(!QFile::exists(before.path));
}

void StoreCardsTest::deleteCard()
{
    CardsFixture f;
    const CardFileContent c = card(utc(2024, 6, 5));
    QVERIFY(f.save(c, std::nullopt, f.a));
    f.load(f.a);
    QCOMPARE(f.store->selectedTimelineCards().size(), 1);
    const QString file = f.a.path + QStringLiteral("/2024_23.week");
    LogCapture logs;

    QVERIFY(f.remove(c, f.a));
    QVERIFY(!QFile::exists(file));
    QVERIFY(f.store->selectedTimelineCards().isEmpty());
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Deleted card file: ") + file));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Removed card %1 from memory for timeline: A").arg(uuidText(c.id))));

    // Already gone: still a success.
    QVERIFY(f.remove(c, f.a));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Card file not found for deletion: ") + file));

    // A year that is no longer listed: the file goes, the shown list stays.
    const CardFileContent shown = card(utc(2024, 8, 7));
    QVERIFY(f.save(shown, std::nullopt, f.a));
    FileTimeline unlisted = f.a;
    unlisted.id = QUuid::createUuid();
    QVERIFY(f.remove(shown, unlisted));
    QVERIFY(cardFiles(f.a.path).isEmpty());
    QCOMPARE(ids(f.store->selectedTimelineCards()), QList<QUuid>{shown.id});
}

void StoreCardsTest::deleteLeavesOtherAndUnreadableFiles()
{
    CardsFixture f;
    const CardFileContent kept = card(utc(2024, 6, 5), QStringLiteral("kept"));
    QVERIFY(f.save(kept, std::nullopt, f.a));
    const QString file = f.a.path + QStringLiteral("/2024_23.week");
    LogCapture logs;

    // The date-named file holds another card: this card is not on disk, and
    // the other card's file stays.
    const CardFileContent stranger = card(utc(2024, 6, 6));
    QVERIFY(f.remove(stranger, f.a));
    QCOMPARE(StoreCoding::readCardFile(file)->id, kept.id);
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Card file not found for deletion: ") + file));

    writeFile(file, "not a card");
    QVERIFY(!f.remove(kept, f.a));
    QCOMPARE(readFile(file), QByteArray("not a card"));
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error deleting card: ")));
}

void StoreCardsTest::changeYearMovesCards_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::newRow("weeks from Sunday") << QByteArray("en_US");
    QTest::newRow("weeks from Monday") << QByteArray("da_DK");
}

void StoreCardsTest::changeYearMovesCards()
{
    QFETCH(QByteArray, locale);
    CardsFixture f(locale);
    // Monday 30 December 2024 is in week 1 of 2025; Wednesday 13 March is in week 11.
    const CardFileContent december = card(utc(2024, 12, 30, 9, 30, 15));
    const CardFileContent march = card(utc(2024, 3, 13, 18, 5));
    QVERIFY(f.save(december, std::nullopt, f.a));
    QVERIFY(f.save(march, std::nullopt, f.a));
    QCOMPARE(cardFiles(f.a.path), QStringList({"2024_1.week", "2024_11.week"}));
    f.load(f.a);
    LogCapture logs;

    const std::optional<FileTimeline> changed = f.changeYear(f.a, 2026);
    QVERIFY(changed);
    QCOMPARE(changed->year, 2026);
    QCOMPARE(changed->id, f.a.id);
    QCOMPARE(f.store->timelines()[0].year, 2026);
    QCOMPARE(StoreCoding::readMetadataFile(f.a.path + QStringLiteral("/.timeline_metadata.json"))->year,
             std::optional<int>(2026));

    // Week, weekday and time kept; the week-based year set to 2026.
    QCOMPARE(cardFiles(f.a.path), QStringList({"2025_1.week", "2026_11.week"}));
    QCOMPARE(StoreCoding::readCardFile(f.a.path + QStringLiteral("/2025_1.week"))->timestamp,
             utc(2025, 12, 29, 9, 30, 15));
    QCOMPARE(StoreCoding::readCardFile(f.a.path + QStringLiteral("/2026_11.week"))->timestamp, utc(2026, 3, 11, 18, 5));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Attempting to change year for timeline 'A' to 2026")));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Updated year for card %1 in A to 2026").arg(uuidText(december.id))));
    QVERIFY(logs.hasLine(
        QStringLiteral("[FSDM] Successfully changed year for timeline 'A' to 2026 and updated its cards.")));

    // The shown cards are read again with their new dates.
    QTRY_COMPARE(f.store->selectedTimelineCards().size(), 2);
    QTRY_COMPARE(f.store->selectedTimelineCards().first().timestamp, utc(2026, 3, 11, 18, 5));
    // Rewritten cards are not queued: the year change uploads them itself.
    QCOMPARE(logs.count(QStringLiteral("Embedded image")), 0);
}

void StoreCardsTest::changeYearKeepsCardsInTheirYear()
{
    CardsFixture f("da_DK");
    // Thursday 31 December 2020 is in ISO week 53; 2021 has only 52 weeks.
    const CardFileContent week53 = card(utc(2020, 12, 31, 8));
    placeCard(f.a.path, QStringLiteral("2020_53.week"), week53);
    // A card already in the target week-based year keeps its date and file.
    const CardFileContent inTarget = card(utc(2021, 2, 3, 8));
    placeCard(f.a.path, QStringLiteral("2021_5.week"), inTarget);

    QVERIFY(f.changeYear(f.a, 2021));
    QCOMPARE(cardFiles(f.a.path), QStringList({"2021_5.week", "2021_52.week"}));
    QCOMPARE(StoreCoding::readCardFile(f.a.path + QStringLiteral("/2021_52.week"))->timestamp, utc(2021, 12, 30, 8));
    QCOMPARE(StoreCoding::readCardFile(f.a.path + QStringLiteral("/2021_5.week"))->timestamp, inTarget.timestamp);

    // An empty folder changes year without any card to move.
    const std::optional<FileTimeline> empty = f.changeYear(f.b, 2019);
    QVERIFY(empty);
    QCOMPARE(empty->year, 2019);
}

void StoreCardsTest::logLinesKeepYearNamesAsTheyAre()
{
    CardsFixture f;
    // A name that looks like a placeholder must come out as typed.
    const std::optional<FileTimeline> renamed = *await<std::optional<FileTimeline>>(
        [&](auto done) { f.store->renameTimeline(f.a, QStringLiteral("50%2 %1 off"), done); });
    QVERIFY(renamed);
    const CardFileContent c = card(utc(2024, 3, 13));
    QVERIFY(f.save(c, std::nullopt, *renamed));
    f.load(*renamed);
    LogCapture logs;
    QVERIFY(f.changeYear(*renamed, 2025));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Attempting to change year for timeline '50%2 %1 off' to 2025")));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Updated year for card %1 in 50%2 %1 off to 2025")
                             .replace(QStringLiteral("card %1"), QStringLiteral("card ") + uuidText(c.id))));
    QVERIFY(logs.hasLine(
        QStringLiteral("[FSDM] Successfully changed year for timeline '50%2 %1 off' to 2025 and updated its cards.")));
    QTRY_VERIFY(logs.hasLine(QStringLiteral("[FSDM] Loaded 1 cards for 50%2 %1 off.")));
}

void StoreCardsTest::changeYearFailures()
{
    CardsFixture f;
    const CardFileContent movable = card(utc(2024, 3, 13));
    placeCard(f.a.path, QStringLiteral("2024_11.week"), movable);
    writeFile(f.a.path + QStringLiteral("/2024_12.week"), "undecodable");
    LogCapture logs;

    // A file that is no card stays as it is; the cards move.
    QVERIFY(!f.changeYear(f.a, 2025));
    QCOMPARE(cardFiles(f.a.path), QStringList({"2024_12.week", "2025_11.week"}));
    QCOMPARE(readFile(f.a.path + QStringLiteral("/2024_12.week")), QByteArray("undecodable"));
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error processing card file 2024_12.week for year change: ")));
    QVERIFY(
        logs.hasLine(QStringLiteral("[FSDM] Failed to update one or more cards for timeline 'A' during year change. "
                                    "Metadata updated, but card data may be inconsistent.")));
    QCOMPARE(f.store->timelines()[0].year, 2025);
    QVERIFY(!logs.contains(QStringLiteral("Successfully changed year")));

    // A folder that cannot be listed is a failure, not an empty success.
    QVERIFY(QDir(f.b.path).removeRecursively());
    QVERIFY(!f.changeYear(f.b, 2030));
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error listing card files for timeline B: ")));
    QCOMPARE(f.store->timelines()[1].year, 2024);

    // A year that is not listed: nothing written.
    FileTimeline unlisted = f.a;
    unlisted.id = QUuid::createUuid();
    unlisted.name = QStringLiteral("Nowhere");
    QVERIFY(!f.changeYear(unlisted, 2030));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Timeline not found for year change: Nowhere")));
    QCOMPARE(StoreCoding::readMetadataFile(f.a.path + QStringLiteral("/.timeline_metadata.json"))->year,
             std::optional<int>(2025));
}

void StoreCardsTest::changeYearClashChangesNothing_data()
{
    QTest::addColumn<QStringList>("names"); // files placed, each with a card of the date its name gives
    QTest::addColumn<QList<QDateTime>>("dates");
    QTest::addColumn<int>("newYear");
    QTest::addColumn<int>("week");
    // ISO weeks: 2020 has 53, 2021 has 52, so week 53 moves into week 52.
    QTest::newRow("weeks 52 and 53 into a 52-week year")
        << QStringList({"2020_52.week", "2020_53.week", "2020_10.week"})
        << QList<QDateTime>({utc(2020, 12, 24), utc(2020, 12, 31), utc(2020, 3, 5)}) << 2021 << 52;
    QTest::newRow("new file held by a card of the new year")
        << QStringList({"2024_14.week", "2025_14.week"}) << QList<QDateTime>({utc(2024, 4, 3), utc(2025, 4, 2)}) << 2025
        << 14;
    QTest::newRow("new file held by a file that is no card")
        << QStringList({"2024_14.week", "2025_14.week"}) << QList<QDateTime>({utc(2024, 4, 3), QDateTime()}) << 2025
        << 14;
}

void StoreCardsTest::changeYearClashChangesNothing()
{
    QFETCH(QStringList, names);
    QFETCH(QList<QDateTime>, dates);
    QFETCH(int, newYear);
    QFETCH(int, week);
    CardsFixture f("da_DK");
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (dates[i].isValid())
            placeCard(f.a.path, names[i], card(dates[i]));
        else
            writeFile(f.a.path + QLatin1Char('/') + names[i], "not a card");
    }
    const auto snapshot = [&f] {
        QMap<QString, QByteArray> files;
        for (const QString &name : QDir(f.a.path).entryList(QDir::Files | QDir::Hidden))
            files.insert(name, readFile(f.a.path + QLatin1Char('/') + name));
        return files;
    };
    const QMap<QString, QByteArray> before = snapshot();
    QSignalSpy clashes(f.store.get(), &FileSystemDataManager::yearChangeClashed);
    LogCapture logs;

    QVERIFY(!f.changeYear(f.a, newYear));
    QCOMPARE(snapshot(), before);
    QCOMPARE(f.store->timelines()[0].year, 2024);
    QCOMPARE(clashes.size(), 1);
    QCOMPARE(clashes[0], QVariantList({QVariant::fromValue(f.a.id), newYear, week}));
    QVERIFY(logs.contains(
        QStringLiteral("[FSDM] Cannot change year for timeline 'A' to %1: two cards would be in week %2 (")
            .arg(newYear)
            .arg(week)));
    QVERIFY(logs.hasLine(
        QStringLiteral("[FSDM] Year change for timeline 'A' to %1 not made; nothing was changed.").arg(newYear)));
    QVERIFY(!logs.contains(QStringLiteral("Updated year for card")));
}

void StoreCardsTest::changeYearFailedWriteChangesNothing()
{
    // A write of the change fails (here: a folder stands where the file goes).
    // What was written is taken back, and the year stays as it was.
    CardsFixture f;
    const QList<CardFileContent> cards = {card(utc(2024, 3, 13)), card(utc(2024, 5, 1)), card(utc(2024, 12, 30))};
    for (const CardFileContent &c : cards)
        QVERIFY(f.save(c, std::nullopt, f.a));
    const QStringList names = cardFiles(f.a.path);
    for (int failing = 1; failing <= cards.size() + 1; ++failing) {
        int step = 0;
        QString failedPath;
        FileSystemDataManager::Options options = f.sandbox.options();
        options.beforeYearChangeStep = [&](const QString &path) {
            if (++step == failing) {
                failedPath = path;
                QFile::remove(path);
                QDir().mkdir(path);
            }
        };
        std::unique_ptr<FileSystemDataManager> store = loadedStore(options);
        const FileTimeline a = store->timelines()[0];
        const std::optional<FileTimeline> changed =
            *await<std::optional<FileTimeline>>([&](auto done) { store->changeYear(a, 2026, done); });
        QVERIFY(!changed);
        QVERIFY(QDir().rmdir(failedPath));
        if (failing <= cards.size())
            QCOMPARE(StoreCoding::readMetadataFile(a.path + QStringLiteral("/.timeline_metadata.json"))->year,
                     std::optional<int>(2024));
        QCOMPARE(cardFiles(a.path), names);
        for (const CardFileContent &c : cards)
            QCOMPARE(
                StoreCoding::readCardFile(a.path + QLatin1Char('/') + f.store->cardFileName(c.timestamp))->timestamp,
                c.timestamp);
        QCOMPARE(store->timelines()[0].year, 2024);
        // Put back what the failure took.
        writeFile(a.path + QStringLiteral("/.timeline_metadata.json"),
                  metadataJson(a.id, 0, 2024, QStringLiteral("en")));
    }
}

void StoreCardsTest::changeYearKilledAtEveryStep()
{
    // A child process changes year A from 2024 to 2026 and is killed before the
    // n-th file it writes or removes, for every n. Then the folder must show
    // every card once, with its notes and picture, all in the year its metadata
    // names, and the same change run again must complete, whether the year was
    // loaded in between or not.
    const QList<std::pair<QString, CardFileContent>> placed = {
        {QStringLiteral("2024_11.week"),
         CardFileContent{QUuid::createUuid(), utc(2024, 3, 13, 18, 5), QStringLiteral("March"), std::nullopt}},
        {QStringLiteral("2024_18.week"),
         CardFileContent{QUuid::createUuid(), utc(2024, 5, 1), QStringLiteral("May"), QByteArray("aGVsbG8=")}},
        {QStringLiteral("2024_1.week"),
         CardFileContent{QUuid::createUuid(), utc(2024, 12, 30, 9, 30, 15), std::nullopt, std::nullopt}},
    };
    const QList<QDateTime> movedDates = {utc(2026, 3, 11, 18, 5), utc(2026, 4, 29), utc(2025, 12, 29, 9, 30, 15)};
    const QStringList movedNames = {"2025_1.week", "2026_11.week", "2026_18.week"};
    const QUuid yearId = QUuid::createUuid();
    const auto makeFolder = [&](const QString &root) {
        const QString folder =
            makeYearFolder(root, QStringLiteral("A"), metadataJson(yearId, 0, 2024, QStringLiteral("en")));
        for (const auto &[name, c] : placed)
            placeCard(folder, name, c);
        return folder;
    };
    const auto copyFolder = [](const QString &from, const QString &to) {
        QDir().mkpath(to);
        for (const QString &name : QDir(from).entryList(QDir::Files | QDir::Hidden))
            QFile::copy(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name);
    };
    // Every card once, as placed, all dated as in `year` (2024 as placed, 2026 moved).
    const auto checkShown = [&](FileSystemDataManager &store, int year) {
        const FileTimeline a = store.timelines().constFirst();
        QCOMPARE(a.year, year);
        store.loadCards(a);
        QTRY_VERIFY(!store.isLoadingCards());
        const QList<CardFileContent> shown = store.selectedTimelineCards();
        QCOMPARE(shown.size(), placed.size());
        for (qsizetype i = 0; i < placed.size(); ++i) {
            const CardFileContent &c = placed[i].second;
            const auto found =
                std::find_if(shown.begin(), shown.end(), [&](const CardFileContent &s) { return s.id == c.id; });
            QVERIFY(found != shown.end());
            QCOMPARE(found->notes, c.notes);
            QCOMPARE(found->imageData, c.imageData);
            QCOMPARE(found->timestamp, year == 2024 ? c.timestamp : movedDates[i]);
        }
        QCOMPARE(cardFiles(a.path).size(), placed.size());
    };
    const auto changeAgain = [&movedNames](FileSystemDataManager &store) {
        const FileTimeline a = store.timelines().constFirst();
        const std::optional<FileTimeline> changed =
            *await<std::optional<FileTimeline>>([&](auto done) { store.changeYear(a, 2026, done); });
        QVERIFY(changed);
        QCOMPARE(cardFiles(a.path), movedNames);
        QCOMPARE(QDir(a.path).entryList(QDir::Files | QDir::Hidden).size(), movedNames.size() + 1);
        QCOMPARE(StoreCoding::readMetadataFile(a.path + QStringLiteral("/.timeline_metadata.json"))->year,
                 std::optional<int>(2026));
    };

    int stopAt = 1;
    for (; stopAt < 20; ++stopAt) {
        Sandbox sandbox;
        const QString folder = makeFolder(sandbox.root());
        const ChildRun child = runChild(
            {QStringLiteral("--year-change-child"), sandbox.root(), QStringLiteral("2026"), QString::number(stopAt)});
        QVERIFY(child.finished);
        const bool killed = child.killed;
        if (!killed)
            QCOMPARE(child.exitCode, 0);

        // Run again without a load in between, on a copy of what the kill left.
        Sandbox again;
        copyFolder(folder, again.root() + QStringLiteral("/A"));
        {
            std::unique_ptr<FileSystemDataManager> store = loadedStore(again.options());
            changeAgain(*store);
            checkShown(*store, 2026);
        }
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QStringLiteral("running the change again after a kill at step %1").arg(stopAt)));
        // Load first, then run again.
        std::unique_ptr<FileSystemDataManager> store = loadedStore(sandbox.options());
        const std::optional<FileSystemDataManager::TimelineMetadata> metadata =
            StoreCoding::readMetadataFile(folder + QStringLiteral("/.timeline_metadata.json"));
        QVERIFY(metadata && metadata->year);
        checkShown(*store, *metadata->year);
        changeAgain(*store);
        checkShown(*store, 2026);
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QStringLiteral("loading after a kill at step %1").arg(stopAt)));
        if (!killed)
            break;
    }
    // Three new files, the metadata, three old files removed.
    QCOMPARE(stopAt, 8);
}

void StoreCardsTest::operationsRunInOrder()
{
    CardsFixture f;
    // Issued back to back, without waiting: the year change sees the saved card,
    // and the delete then finds it under its new name.
    const CardFileContent c = card(utc(2024, 3, 13));
    CardFileContent moved = c;
    moved.timestamp = utc(2026, 3, 11, 12);
    std::optional<bool> deleted;
    f.store->saveCard(c, std::nullopt, f.a, [](CardResult) {});
    f.store->changeYear(f.a, 2026, [](std::optional<FileTimeline>) {});
    f.store->saveCard(card(utc(2026, 5, 6)), std::nullopt, f.a, [](CardResult) {});
    f.store->deleteCard(moved, f.a, [&](bool ok) { deleted = ok; });

    // waitForPendingWrites blocks until the worker has drained: no event loop needed.
    f.store->waitForPendingWrites();
    QCOMPARE(cardFiles(f.a.path), QStringList{QStringLiteral("2026_19.week")});
    QTRY_VERIFY(deleted.has_value());
    QVERIFY(*deleted);
}

void StoreCardsTest::destroyedStoreDropsCompletions()
{
    Sandbox sandbox;
    const QString folder = makeYearFolder(sandbox.root(), QStringLiteral("A"),
                                          metadataJson(QUuid::createUuid(), 0, 2024, QStringLiteral("en")));
    bool called = false;
    {
        auto store = loadedStore(sandbox.options());
        store->saveCard(card(utc(2024, 6, 5)), std::nullopt, store->timelines()[0], [&](CardResult) { called = true; });
        store->loadCards(store->timelines()[0]);
    }
    // The write was finished before the store went; its completion never runs.
    QCOMPARE(cardFiles(folder), QStringList{QStringLiteral("2024_23.week")});
    QCoreApplication::processEvents();
    QVERIFY(!called);
}

// The child of changeYearKilledAtEveryStep: changes year "A" of the storage
// folder and kills itself before the stopAt-th file it writes or removes.
// Arguments: --year-change-child <storage folder> <new year> <stopAt>.
int runYearChangeChild(const QStringList &arguments)
{
    FileSystemDataManager::Options options;
    options.rootDirectory = arguments.value(2);
    options.calendar = calendar("en_US");
    options.beforeYearChangeStep = killAtStep(arguments.value(4).toInt());
    std::unique_ptr<FileSystemDataManager> store = loadedStore(options);
    const QList<FileTimeline> years = store->timelines();
    const auto a =
        std::find_if(years.begin(), years.end(), [](const FileTimeline &y) { return y.name == QLatin1String("A"); });
    if (a == years.end())
        return 2;
    const std::optional<std::optional<FileTimeline>> changed =
        await<std::optional<FileTimeline>>([&](auto done) { store->changeYear(*a, arguments.value(3).toInt(), done); });
    return changed && *changed ? 0 : 1;
}

int runStoreCardsTest(int argc, char **argv)
{
    StoreCardsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_StoreCards.moc"
