/*
 * Tests how FileSystemDataManager keeps its list of year folders ("timelines") and their metadata
 * files in step: launch-time repair and numbering, creation, rename, deletion to the trash,
 * reordering, and surviving a process killed mid-write. Each test builds a Sandbox storage folder
 * with makeYearFolder, loads a store, and drives its asynchronous operations through await or the
 * QTRY macros. It then checks the published list, the metadata files on disk and the log lines
 * caught by LogCapture. The kill tests start a child process with --years-child arguments, served
 * by runYearsChild, which dies before a chosen write step; the parent then reloads the folder and
 * checks that it is consistent.
 */
#include "StoreCoding.h"
#include "StoreFiles.h"
#include "StoreTestSupport.h"
#include "UuidText.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

using namespace StoreTest;
using PlenwickTest::LogCapture;

namespace {

using Metadata = StoreCoding::TimelineMetadata;

// A missing or unreadable metadata file gives a default-constructed Metadata, so a test comparing
// against it fails on the values instead of dereferencing an empty optional.
Metadata metadataIn(const QString &folder)
{
    return StoreCoding::readMetadataFile(folder + QStringLiteral("/.timeline_metadata.json")).value_or(Metadata{});
}

// Projects the list to folder names, so a whole order can be checked with one QCOMPARE.
QStringList names(const QList<FileTimeline> &timelines)
{
    QStringList result;
    for (const FileTimeline &t : timelines)
        result.append(t.name);
    return result;
}

QList<qint32> orders(const QList<FileTimeline> &timelines)
{
    QList<qint32> result;
    for (const FileTimeline &t : timelines)
        result.append(t.displayOrder);
    return result;
}

// Blocks until createTimeline calls back. An empty result from await and a refused creation both
// come out as nullopt, so callers test only one level.
std::optional<FileTimeline> createYear(FileSystemDataManager &store, const QString &name)
{
    return await<std::optional<FileTimeline>>([&](auto done) { store.createTimeline(name, done); })
        .value_or(std::nullopt);
}

// A store over years A, B, C (and D when asked), numbered 0...n-1.
std::unique_ptr<FileSystemDataManager> storeWithYears(const Sandbox &sandbox, const QStringList &years)
{
    // Each year gets a fresh id, position i, year 2024 and "en", so a launch finds every position
    // already right and rewrites no metadata.
    for (int i = 0; i < years.size(); ++i)
        makeYearFolder(sandbox.root(), years[i], metadataJson(QUuid::createUuid(), i, 2024, QStringLiteral("en")));
    return loadedStore(sandbox.options());
}

// The entries of a folder, hidden ones included.
QStringList entriesOf(const QString &folder)
{
    // Hidden and system entries are listed too, so a leftover hidden work folder or order file
    // shows up in comparisons; sorting by name makes the list comparable to a literal.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

ChildRun runYearsChildProcess(const QStringList &arguments)
{
    // runYearsChild reads its mode from the argument right after this flag, then the storage
    // folder, the stop step and the operation's own values.
    return runChild(QStringList{QStringLiteral("--years-child")} + arguments);
}

// One fixed id, known to both the test process and the child, so the tests can check that a year
// made from a shared one, or repaired, still carries exactly this id.
const QUuid kSharedId = QUuid(QStringLiteral("{5A1D0C2E-7B44-4F1A-9C3D-2E6F8A0B1C4D}"));

} // namespace

// Each private slot is one test; slots ending in _data feed rows to the slot of the same name
// without the suffix.
class StoreYearsTest : public QObject
{
    Q_OBJECT

private slots:
    // After the test's own message handler, which came after main()'s.
    void initTestCase() { PlenwickTest::pinEnvironment(); }
    void firstLaunchCreatesMyTimeline();
    void launchRepairsOrdersAndNumbers();
    void launchOfNumberedYearsWritesNothing();
    void yearsOfOnePositionInCreationOrder();
    void loadOrder_data();
    void loadOrder();
    void unusableStorageFolder();
    void saveMetadataIntoMissingFolder();

    void createTimeline();
    void createTimelineRefusals();
    void createDefaultFromAnotherThread();

    void renameTimeline();
    void renameTimelineRefusals();
    void renameFindsYearAgainAfterMove();

    void deleteTimelineMovesFolderToTrash();
    void deleteTimelineOfShownCardsAndFailures();
    void deleteSymbolicLinkYearKeepsTarget();

    void moveTimelines_data();
    void moveTimelines();
    void backToBackYearWritesKeepEachOthersChanges();
    void staleReorderLeavesAFolderNameTakenOverAlone();
    void reorderKilledAtEveryStep();

    void damagedMetadataKeepsItsId_data();
    void damagedMetadataKeepsItsId();
    void creationKilledAtEveryStep_data();
    void creationKilledAtEveryStep();
    void sharedYearNameWithPlaceholder();
};

// Starts from an empty storage folder with loading on construction, so the store must announce the
// empty load and then make the default year with one card.
void StoreYearsTest::firstLaunchCreatesMyTimeline()
{
    Sandbox sandbox;
    LogCapture logs;
    FileSystemDataManager store(sandbox.options());
    // The years are announced as loaded (the shared years' pull starts from
    // there) before the default year is decided.
    qsizetype announced = -1;
    // Records how many log lines exist when timelinesLoaded fires; later checks use that count to
    // prove the signal came after "Loaded 0" and no later than the default-year message.
    connect(&store, &FileSystemDataManager::timelinesLoaded, &store, [&] { announced = logs.lines().size(); });
    // Loading is already under way right after construction, before the event loop has run once.
    QVERIFY(store.isLoadingTimelines());
    // Loading and the default year's creation finish asynchronously, so the test polls until the
    // list holds one year.
    QTRY_COMPARE(store.timelines().size(), 1);
    QVERIFY(!store.isLoadingTimelines());

    const FileTimeline year = store.timelines().first();
    QCOMPARE(year.name, QStringLiteral("My Timeline"));
    QCOMPARE(year.path, sandbox.root() + QStringLiteral("/My Timeline"));
    QCOMPARE(year.displayOrder, 0);
    // The year, and the card's week below, come from the sandbox's fixed clock, which is also what
    // fixedNow returns.
    QCOMPARE(year.year, 2025);
    QCOMPARE(year.language, SupportedLanguage::English);

    const Metadata metadata = metadataIn(year.path);
    QCOMPARE(metadata.id, year.id);
    QCOMPARE(metadata.displayOrder, 0);
    QCOMPARE(metadata.year, std::optional<int>(2025));
    // The list shows English, but the default language is not written: the key is absent from the
    // raw file, not just unset after decoding.
    QVERIFY(!metadata.language);
    QVERIFY(!readFile(year.path + QStringLiteral("/.timeline_metadata.json")).contains("language"));

    // One first card, dated now (week 25 of 2025).
    QCOMPARE(cardFiles(year.path), QStringList{QStringLiteral("2025_25.week")});
    const auto card = StoreCoding::readCardFile(year.path + QStringLiteral("/2025_25.week"));
    QCOMPARE(card->notes, std::optional<QString>(QStringLiteral("My first entry for the week!")));
    QCOMPARE(card->timestamp, fixedNow());

    const QStringList lines = logs.lines();
    const qsizetype loaded = lines.indexOf(QStringLiteral("[FSDM] Loaded 0 timelines."));
    const qsizetype creating =
        lines.indexOf(QStringLiteral("[FSDM] No timelines found. Creating default 'My Timeline'."));
    // For example, with "Loaded 0" at index 2, the signal firing when 3 lines existed, and
    // "Creating default" at index 3: 2 < 3 and 3 <= 3 both hold.
    QVERIFY(loaded >= 0 && loaded < announced && announced <= creating);
    QTRY_VERIFY(logs.hasLine(
        QStringLiteral("[FSDM] Default 'My Timeline' created. Its cards array should now have one default card.")));
    QVERIFY(logs.hasLine(
        QStringLiteral("[FSDM] Saved initial card %1 for new timeline My Timeline").arg(uuidText(card->id))));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Using app storage directory: ") + sandbox.root()));
}

// Lays out every repair case: positions out of range (A 5, D 9), -1 (C), negative (G -5), no
// metadata (E), JSON cut short (F), no year (H) and an unsupported language (D "fr"). It also adds
// a hidden year folder and plain files, none of which may be listed.
void StoreYearsTest::launchRepairsOrdersAndNumbers()
{
    Sandbox sandbox;
    const QString root = sandbox.root();
    const QUuid idA = QUuid::createUuid(), idB = QUuid::createUuid(), idC = QUuid::createUuid();
    const QUuid idD = QUuid::createUuid(), idG = QUuid::createUuid(), idH = QUuid::createUuid();
    const QUuid idF = QUuid::createUuid();
    makeYearFolder(root, QStringLiteral("A"), metadataJson(idA, 5, 2020, QStringLiteral("en")));
    const QByteArray bJson = metadataJson(idB, 2, 2021, QStringLiteral("da"));
    makeYearFolder(root, QStringLiteral("B"), bJson);
    makeYearFolder(root, QStringLiteral("C"), metadataJson(idC, -1, 2022, QStringLiteral("ca")));
    makeYearFolder(root, QStringLiteral("D"), metadataJson(idD, 9, 2023, QStringLiteral("fr")));
    makeYearFolder(root, QStringLiteral("E"), std::nullopt);
    makeYearFolder(root, QStringLiteral("F"), QByteArray("{\"id\": \"") + uuidText(idF).toLatin1() + "\",");
    makeYearFolder(root, QStringLiteral("G"), metadataJson(idG, -5, 2019, QStringLiteral("en")));
    makeYearFolder(root, QStringLiteral("H"), metadataJson(idH, 0, std::nullopt, QStringLiteral("da")));
    makeYearFolder(root, QStringLiteral(".hidden"), metadataJson(QUuid::createUuid(), 1, 2024, QStringLiteral("en")));
    writeFile(root + QStringLiteral("/notes.txt"), "not a year");
    writeFile(root + QStringLiteral("/F.week"), "not a year either");

    LogCapture logs;
    auto store = loadedStore(sandbox.options());
    const QList<FileTimeline> years = store->timelines();

    // Positioned years by position (-5 before 0), then the ones without, oldest folder first.
    QCOMPARE(names(years), QStringList({"G", "H", "B", "A", "D", "C", "E", "F"}));
    // Positions are renumbered to the list index: G -5 becomes 0, A 5 becomes 3, and C becomes 5.
    QCOMPARE(orders(years), QList<qint32>({0, 1, 2, 3, 4, 5, 6, 7}));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Loaded 8 timelines.")));
    // Every listed year's file now agrees with the list, including the year and language filled in
    // by repair.
    for (const FileTimeline &year : years) {
        const Metadata metadata = metadataIn(year.path);
        QCOMPARE(metadata.id, year.id);
        QCOMPARE(metadata.displayOrder, year.displayOrder);
        QCOMPARE(metadata.year, std::optional<int>(year.year));
        QCOMPARE(metadata.language, std::optional<QString>(SupportedLanguages::rawValue(year.language)));
    }
    auto saves = [&](const QString &name) {
        return logs.count(QStringLiteral("[FSDM] Saved metadata to %1/%2/.timeline_metadata.json").arg(root, name));
    };
    // B's 2 already equals its index, so its file stays byte for byte as written.
    QCOMPARE(saves("B"), 0); // already at its place
    QCOMPARE(readFile(root + QStringLiteral("/B/.timeline_metadata.json")), bJson);
    QCOMPARE(saves("G"), 1);
    QCOMPARE(saves("A"), 1);
    // E's first save writes fresh metadata with position -1; the second sets its index, 6.
    QCOMPARE(saves("E"), 2); // repaired with -1, then numbered
    QCOMPARE(saves("F"), 2);
    QCOMPARE(saves("H"), 2); // no year: rewritten with the current year, then numbered

    // Index 1 is H, whose missing year became the clock's 2025; index 4 is D, whose "fr" fell back
    // to English while its year 2023 was kept.
    QCOMPARE(years[1].year, 2025);
    QCOMPARE(years[1].language, SupportedLanguage::Danish);
    QCOMPARE(years[4].language, SupportedLanguage::English); // "fr"
    QCOMPARE(years[4].year, 2023);
    QCOMPARE(years[0].id, idG);
    QCOMPARE(years[2].language, SupportedLanguage::Danish);
    QCOMPARE(years[5].language, SupportedLanguage::Catalan);
    QCOMPARE(years[6].year, 2025);
    // F's id survives the damage even though the rest of its file could not be read.
    QCOMPARE(years[7].id, idF); // cut short after its id, which is kept
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error reading metadata for F: ")));
    QVERIFY(logs.contains(QStringLiteral(". Keeping its id %1.").arg(uuidText(idF))));
    // Launch reads no cards, so even a year with card files would show an empty cards list here.
    QVERIFY(years[7].cards.isEmpty());
    // Launch touches no card files and creates no default year beside existing ones.
    QVERIFY(!logs.contains(QStringLiteral("No timelines found")));
}

// Three years already at positions 0, 1, 2: a launch must save no metadata at all.
void StoreYearsTest::launchOfNumberedYearsWritesNothing()
{
    Sandbox sandbox;
    for (int i = 0; i < 3; ++i)
        makeYearFolder(sandbox.root(), QStringLiteral("Y%1").arg(i),
                       metadataJson(QUuid::createUuid(), i, 2020 + i, QStringLiteral("ca")));
    LogCapture logs;
    auto store = loadedStore(sandbox.options());
    QCOMPARE(names(store->timelines()), QStringList({"Y0", "Y1", "Y2"}));
    QCOMPARE(logs.count(QStringLiteral("Saved metadata")), 0);
}

// Years that share a position follow the creation of their folders, whatever
// their names say.
void StoreYearsTest::yearsOfOnePositionInCreationOrder()
{
    Sandbox sandbox;
    const QString root = sandbox.root();
    makeYearFolder(root, QStringLiteral("Z"), metadataJson(QUuid::createUuid(), 1, 2020, QStringLiteral("en")));
    // An invalid date means the file system cannot report creation times, and ordering by them
    // cannot be tested.
    const QDateTime zCreated = StoreFiles::creationDate(root + QStringLiteral("/Z"));
    if (!zCreated.isValid())
        QSKIP("The file system does not keep creation dates.");
    // Made again until the clock has moved on since "Z" was made.
    const auto makeA = [&] {
        QDir(root + QStringLiteral("/A")).removeRecursively();
        makeYearFolder(root, QStringLiteral("A"), metadataJson(QUuid::createUuid(), 1, 2021, QStringLiteral("en")));
        return StoreFiles::creationDate(root + QStringLiteral("/A")) > zCreated;
    };
    // Retries until A's creation time is strictly after Z's. Equal times would not show which
    // folder is older, since the comparator returns false for ties.
    QTRY_VERIFY(makeA());
    makeYearFolder(root, QStringLiteral("M"), metadataJson(QUuid::createUuid(), 0, 2022, QStringLiteral("en")));
    auto store = loadedStore(sandbox.options());
    // M at position 0 comes first; Z and A share position 1 and follow by creation time, Z first,
    // even though A sorts first by name.
    QCOMPARE(names(store->timelines()), QStringList({"M", "Z", "A"}));
}

// Each row gives two years' positions and folder creation dates, and whether a must come before b.
void StoreYearsTest::loadOrder_data()
{
    QTest::addColumn<int>("orderA");
    QTest::addColumn<QDateTime>("createdA");
    QTest::addColumn<int>("orderB");
    QTest::addColumn<QDateTime>("createdB");
    QTest::addColumn<bool>("aFirst");

    // A default-constructed QDateTime is invalid and stands for a creation date the file system
    // did not give.
    const QDateTime old = utc(2020, 1, 1), young = utc(2023, 1, 1), unknown;
    QTest::newRow("same order, older first") << 1 << old << 1 << young << true;
    QTest::newRow("same order, younger not first") << 1 << young << 1 << old << false;
    // Equal keys give false, so the comparator is strict, as std::sort and similar algorithms
    // need.
    QTest::newRow("same order, same date") << 1 << old << 1 << old << false;
    QTest::newRow("both unpositioned, older first") << -1 << old << -1 << young << true;
    QTest::newRow("unknown date is oldest") << -1 << unknown << -1 << old << true;
    // -1 means no position, so it sorts after any positioned year, even one at 7 with a younger
    // folder.
    QTest::newRow("unpositioned after positioned") << -1 << old << 7 << young << false;
    QTest::newRow("positioned before unpositioned") << 7 << young << -1 << old << true;
    // -5 still counts as a position, unlike -1, and sorts before 0 regardless of dates.
    QTest::newRow("negative before zero") << -5 << young << 0 << old << true;
    QTest::newRow("by position") << 3 << old << 2 << young << false;
}

void StoreYearsTest::loadOrder()
{
    QFETCH(int, orderA);
    QFETCH(QDateTime, createdA);
    QFETCH(int, orderB);
    QFETCH(QDateTime, createdB);
    QFETCH(bool, aFirst);
    FileTimeline a;
    a.displayOrder = orderA;
    FileTimeline b;
    b.displayOrder = orderB;
    // Only displayOrder is set on the timelines, because the position and the paired creation date
    // are all the comparator reads.
    QCOMPARE(FileSystemDataManager::areTimelinesInLoadOrder({a, createdA}, {b, createdB}), aFirst);
}

// Points the storage root under a regular file, so neither the storage folder nor any year folder
// can be made.
void StoreYearsTest::unusableStorageFolder()
{
    Sandbox sandbox;
    writeFile(sandbox.dir->path() + QStringLiteral("/blocker"), "a file where a folder should be");
    FileSystemDataManager::Options options = sandbox.options();
    options.rootDirectory = sandbox.dir->path() + QStringLiteral("/blocker/Plenwick");
    LogCapture logs;
    FileSystemDataManager store(options);
    // The default year is still attempted after the failed load, and its failure is logged.
    QTRY_VERIFY(logs.hasLine(QStringLiteral("[FSDM] Failed to create default 'My Timeline'.")));
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error creating app storage directory: ")));
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error loading timelines from ") + options.rootDirectory + ": "));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Loaded 0 timelines.")));
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error creating timeline folder ")));
    // A failed load still ends with an empty list and the loading flag cleared, so callers waiting
    // on the flag are released.
    QVERIFY(store.timelines().isEmpty());
    QVERIFY(!store.isLoadingTimelines());
}

void StoreYearsTest::saveMetadataIntoMissingFolder()
{
    Sandbox sandbox;
    FileSystemDataManager::Options options = sandbox.options();
    // With loading off, no launch repair or default year writes anything that could confuse the
    // log checks.
    options.loadOnCreation = false;
    FileSystemDataManager store(options);
    const QString missing = sandbox.root() + QStringLiteral("/Missing");
    LogCapture logs;
    // saveMetadata does not create the target folder: it returns false and logs the path, and the
    // folder stays absent.
    QVERIFY(!store.saveMetadata({QUuid::createUuid(), 0, 2024, std::nullopt}, missing));
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error saving metadata to %1/.timeline_metadata.json: ").arg(missing)));
    QVERIFY(!StoreFiles::exists(missing));
    // Writing into an existing folder, here the storage root itself, succeeds and logs the full
    // file path.
    QVERIFY(store.saveMetadata({QUuid::createUuid(), 0, 2024, std::nullopt}, sandbox.root()));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Saved metadata to %1/.timeline_metadata.json").arg(sandbox.root())));
}

// "Trip/2024" is sanitised to "Trip_2024", placed after the three existing years at position 3,
// and written with one first card file.
void StoreYearsTest::createTimeline()
{
    Sandbox sandbox;
    auto store = storeWithYears(sandbox, {"A", "B", "C"});
    LogCapture logs;

    bool called = false;
    std::optional<FileTimeline> created;
    store->createTimeline(QStringLiteral("Trip/2024"), [&](std::optional<FileTimeline> t) {
        called = true;
        created = t;
    });
    // The callback has not run when createTimeline returns, even though the store is already
    // loaded.
    QVERIFY(!called); // completions always arrive through the event queue
    QTRY_VERIFY(called);
    QVERIFY(created);
    QCOMPARE(created->name, QStringLiteral("Trip_2024"));
    QCOMPARE(created->displayOrder, 3);
    QCOMPARE(created->language, SupportedLanguage::English);
    QVERIFY(created->cards.isEmpty());
    QCOMPARE(names(store->timelines()), QStringList({"A", "B", "C", "Trip_2024"}));
    QCOMPARE(cardFiles(created->path).size(), 1);
    QCOMPARE(metadataIn(created->path).displayOrder, 3);
    // The raw name with its slash must appear in no log line, only the sanitised one.
    for (const QString &line : logs.lines())
        QVERIFY2(!line.contains(QStringLiteral("Trip/2024")), qPrintable(line));
    // The store does not load the new year's cards by itself.
    QVERIFY(!store->idOfCurrentlyLoadedCards());
}

// A "Stray" folder exists on disk but is not a listed year, to show that creation refuses a name
// whose folder is already taken.
void StoreYearsTest::createTimelineRefusals()
{
    Sandbox sandbox;
    auto store = storeWithYears(sandbox, {"A"});
    makeYearFolder(sandbox.root(), QStringLiteral("Stray"), std::nullopt); // a folder that is not a listed year
    LogCapture logs;

    // Whitespace-only names trim to empty and are refused.
    QVERIFY(!createYear(*store, QStringLiteral("   ")));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Timeline name cannot be empty.")));

    // " A " trims to an existing year's name; instead of failing, the call returns that year and
    // loads its cards.
    const std::optional<FileTimeline> existing = createYear(*store, QStringLiteral(" A "));
    QVERIFY(existing);
    QCOMPARE(existing->id, store->timelines().first().id);
    QCOMPARE(store->idOfCurrentlyLoadedCards(), std::optional<QUuid>(existing->id));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Timeline folder 'A' already exists.")));

    // The stray folder is left as it was: it is not listed, and no metadata is written into it.
    QVERIFY(!createYear(*store, QStringLiteral("Stray")));
    QCOMPARE(store->timelines().size(), 1);
    QVERIFY(!QFile::exists(sandbox.root() + QStringLiteral("/Stray/.timeline_metadata.json")));
}

// With loading off, the default year is requested from a plain thread; the year still shows up in
// the list that the main thread reads.
void StoreYearsTest::createDefaultFromAnotherThread()
{
    Sandbox sandbox;
    FileSystemDataManager::Options options = sandbox.options();
    options.loadOnCreation = false;
    FileSystemDataManager store(options);
    QThread *thread = QThread::create([&store] { store.createDefaultTimelineIfNeeded(); });
    thread->start();
    // Waits at most five seconds for the thread; QThread::create hands ownership to the caller, so
    // it is deleted here.
    QVERIFY(thread->wait(5000));
    delete thread;
    QTRY_COMPARE(store.timelines().size(), 1);
    QCOMPARE(store.timelines().first().name, QStringLiteral("My Timeline"));
}

// Renames the middle year B; the new folder name is derived as in createTimeline, and the year's
// identity and position must carry over.
void StoreYearsTest::renameTimeline()
{
    Sandbox sandbox;
    auto store = storeWithYears(sandbox, {"A", "B", "C"});
    const FileTimeline b = store->timelines()[1];
    const QByteArray metadataBefore = readFile(b.path + QStringLiteral("/.timeline_metadata.json"));
    LogCapture logs;

    const auto renamed = await<std::optional<FileTimeline>>(
        [&](auto done) { store->renameTimeline(b, QStringLiteral("Holiday: 2024 "), done); });
    // The outer optional comes from await and the inner one from the rename; both must be set.
    QVERIFY(renamed && *renamed);
    const FileTimeline r = **renamed;
    // ":" becomes "_" and the trailing space is trimmed, giving "Holiday_ 2024".
    QCOMPARE(r.name, QStringLiteral("Holiday_ 2024"));
    QCOMPARE(r.path, sandbox.root() + QStringLiteral("/Holiday_ 2024"));
    QCOMPARE(r.id, b.id);
    QCOMPARE(r.displayOrder, 1);
    QVERIFY(!QFile::exists(b.path));
    // Only the folder moves; its metadata file is not rewritten, so the bytes are unchanged.
    QCOMPARE(readFile(r.path + QStringLiteral("/.timeline_metadata.json")), metadataBefore);
    QCOMPARE(names(store->timelines()), QStringList({"A", "Holiday_ 2024", "C"}));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Renamed timeline folder from 'B' to 'Holiday_ 2024'")));
    QVERIFY(logs.hasLine(
        QStringLiteral("[FSDM] Timeline 'B' (ID: %1) successfully renamed to 'Holiday_ 2024'.").arg(uuidText(b.id))));
}

void StoreYearsTest::renameTimelineRefusals()
{
    Sandbox sandbox;
    auto store = storeWithYears(sandbox, {"A", "B"});
    const FileTimeline a = store->timelines()[0];
    LogCapture logs;
    // Dereferences await's optional directly, so each call expects the rename to call back.
    auto rename = [&](const FileTimeline &t, const QString &name) {
        return *await<std::optional<FileTimeline>>([&](auto done) { store->renameTimeline(t, name, done); });
    };

    // A name equal to the current one after trimming counts as success and returns the year with
    // its path unchanged.
    const std::optional<FileTimeline> same = rename(a, QStringLiteral("  A  "));
    QVERIFY(same);
    QCOMPARE(same->path, a.path);
    QVERIFY(logs.hasLine(
        QStringLiteral("[FSDM] New timeline name 'A' is the same as the current one. No rename performed.")));

    QVERIFY(!rename(a, QStringLiteral("   ")));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] New timeline name is invalid or empty after sanitization.")));

    // Renaming onto another listed year's name is refused.
    QVERIFY(!rename(a, QStringLiteral("B")));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] A timeline folder with the name 'B' already exists.")));

    // A copy of A with a new id is unknown to the store, so its rename is refused even though the
    // path exists.
    FileTimeline unlisted = a;
    unlisted.id = QUuid::createUuid();
    QVERIFY(!rename(unlisted, QStringLiteral("Z")));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Timeline with ID %1 not found in current list for renaming.")
                             .arg(uuidText(unlisted.id))));

    // None of the refused renames changed the list or moved A's folder.
    QCOMPARE(names(store->timelines()), QStringList({"A", "B"}));
    QVERIFY(QFile::exists(a.path));

    // The folder move itself never replaces what is at the target, not even an
    // empty folder (which a plain rename would).
    const QString emptyTarget = makeYearFolder(sandbox.root(), QStringLiteral("Empty"), std::nullopt);
    QString error;
    // On refusal, moveNoReplace reports a non-empty error and leaves the source folder and its
    // metadata where they were.
    QVERIFY(!StoreFiles::moveNoReplace(a.path, emptyTarget, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(QFile::exists(a.path + QStringLiteral("/.timeline_metadata.json")));
}

// Starts a rename of A, then moves A to the end before the rename has called back.
void StoreYearsTest::renameFindsYearAgainAfterMove()
{
    Sandbox sandbox;
    auto store = storeWithYears(sandbox, {"A", "B", "C"});
    const FileTimeline a = store->timelines()[0];
    std::optional<std::optional<FileTimeline>> renamed;
    store->renameTimeline(a, QStringLiteral("Alpha"), [&](std::optional<FileTimeline> t) { renamed = t; });
    store->moveTimelines({0}, 3); // A moves to the end while its folder is being renamed
    QTRY_VERIFY(renamed.has_value());
    // The new name ends up on the entry that moved to the end, not on whatever now sits at index
    // 0, and positions stay 0, 1, 2.
    QTRY_COMPARE(names(store->timelines()), QStringList({"B", "C", "Alpha"}));
    QCOMPARE(orders(store->timelines()), QList<qint32>({0, 1, 2}));
    QCOMPARE(store->timelines()[2].id, a.id);
}

// Deletes the middle year B, which holds a card file, so the test can check that the card ends up
// in the trash.
void StoreYearsTest::deleteTimelineMovesFolderToTrash()
{
    Sandbox sandbox;
    auto store = storeWithYears(sandbox, {"A", "B", "C"});
    const FileTimeline b = store->timelines()[1];
    writeFile(b.path + QStringLiteral("/2024_5.week"), "a memory");
    LogCapture logs;

    bool deletedLogged = false;
    const std::optional<bool> ok = await<bool>([&](auto done) {
        // Checks the log from inside the completion, which proves the display orders were
        // renumbered before the callback ran.
        store->deleteTimeline(b, [&, done](bool result) {
            deletedLogged = logs.contains(QStringLiteral("Display orders updated after operation."));
            done(result);
        });
    });
    QCOMPARE(ok, std::optional<bool>(true));
    QVERIFY(deletedLogged);
    QVERIFY(!QFile::exists(b.path));
    // One click must not destroy a year for good: it is in the trash.
    QCOMPARE(readFile(sandbox.trashFiles() + QStringLiteral("/B/2024_5.week")), QByteArray("a memory"));
    QCOMPARE(names(store->timelines()), QStringList({"A", "C"}));
    QCOMPARE(orders(store->timelines()), QList<qint32>({0, 1}));
    // Metadata writes can still be pending after the callback, so the test waits before reading
    // the disk.
    store->waitForPendingWrites();
    QCOMPARE(metadataIn(store->timelines()[1].path).displayOrder, 1);
    // Only C's file changes (position 2 to 1); A keeps 0, so exactly one save happens.
    QCOMPARE(logs.count(QStringLiteral("Saved metadata to")), 1);
    QTRY_VERIFY(logs.hasLine(QStringLiteral("[FSDM] Deleted timeline: B")));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Attempting to delete timeline: B at ") + b.path));
}

// Saves one card into A and shows A's cards, then deletes the other year, then A, then A again.
void StoreYearsTest::deleteTimelineOfShownCardsAndFailures()
{
    Sandbox sandbox;
    auto store = storeWithYears(sandbox, {"A", "B"});
    const FileTimeline a = store->timelines()[0];
    const FileTimeline b = store->timelines()[1];
    const CardFileContent card{QUuid::createUuid(), utc(2024, 2, 2), QStringLiteral("hi"), std::nullopt};
    QVERIFY(await<std::optional<CardFileContent>>([&](auto done) { store->saveCard(card, std::nullopt, a, done); }));
    store->loadCards(a);
    QTRY_COMPARE(store->selectedTimelineCards().size(), 1);

    // Deleting another year leaves the shown cards alone.
    QCOMPARE(await<bool>([&](auto done) { store->deleteTimeline(b, done); }), std::optional<bool>(true));
    // Deleting B, which is not the shown year, leaves A's shown card in place.
    QCOMPARE(store->selectedTimelineCards().size(), 1);

    QCOMPARE(await<bool>([&](auto done) { store->deleteTimeline(a, done); }), std::optional<bool>(true));
    // Deleting the shown year empties the shown cards but keeps its id as the loaded one.
    QVERIFY(store->selectedTimelineCards().isEmpty());
    QCOMPARE(store->idOfCurrentlyLoadedCards(), std::optional<QUuid>(a.id));
    QVERIFY(store->timelines().isEmpty());

    LogCapture logs;
    // A second delete of A finds no folder: it reports false and logs the error with the path.
    QCOMPARE(await<bool>([&](auto done) { store->deleteTimeline(a, done); }), std::optional<bool>(false));
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error deleting timeline folder ") + a.path + ": "));
}

// The year is a symbolic link inside the storage folder pointing to a folder outside it; deletion
// must remove only the link.
void StoreYearsTest::deleteSymbolicLinkYearKeepsTarget()
{
    Sandbox sandbox;
    const QString outside = sandbox.dir->path() + QStringLiteral("/Elsewhere");
    makeYearFolder(sandbox.dir->path(), QStringLiteral("Elsewhere"),
                   metadataJson(QUuid::createUuid(), 0, 2024, QStringLiteral("en")));
    writeFile(outside + QStringLiteral("/2024_1.week"), "kept");
    QVERIFY(QFile::link(outside, sandbox.root() + QStringLiteral("/Linked")));
    auto store = loadedStore(sandbox.options());
    // The link is listed under its own name, not under the target's.
    QCOMPARE(names(store->timelines()), QStringList({"Linked"}));

    QCOMPARE(await<bool>([&](auto done) { store->deleteTimeline(store->timelines()[0], done); }),
             std::optional<bool>(true));
    QVERIFY(!StoreFiles::exists(sandbox.root() + QStringLiteral("/Linked")));
    QCOMPARE(readFile(outside + QStringLiteral("/2024_1.week")), QByteArray("kept"));
}

// The destination is an index in the list before the move, from 0 to the count: moving index 0 to
// 1, or 2 to 2, leaves the order as it was.
void StoreYearsTest::moveTimelines_data()
{
    QTest::addColumn<QList<int>>("sources");
    QTest::addColumn<int>("destination");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("writes");
    QTest::addColumn<QString>("logLine");

    const QString reordered = QStringLiteral("[FSDM] Timelines reordered.");
    // From A,B,C,D to B,C,A,D: B 1→0, C 2→1 and A 0→2 change, D stays 3, so there are 3 writes.
    QTest::newRow("0 to 3") << QList<int>{0} << 3 << QStringList{"B", "C", "A", "D"} << 3 << reordered;
    QTest::newRow("3 to 1") << QList<int>{3} << 1 << QStringList{"A", "D", "B", "C"} << 3 << reordered;
    QTest::newRow("1 to 4") << QList<int>{1} << 4 << QStringList{"A", "C", "D", "B"} << 3 << reordered;
    QTest::newRow("0 to 1 keeps order") << QList<int>{0} << 1 << QStringList{"A", "B", "C", "D"} << 0 << reordered;
    QTest::newRow("2 to 2 keeps order") << QList<int>{2} << 2 << QStringList{"A", "B", "C", "D"} << 0 << reordered;
    // With sources {2, 1} only index 1 (B) moves to the end, giving the same result as the "1 to
    // 4" row.
    QTest::newRow("only the lowest index")
        << QList<int>{2, 1} << 4 << QStringList{"A", "C", "D", "B"} << 3 << reordered;

    const QStringList same{"A", "B", "C", "D"};
    QTest::newRow("empty set") << QList<int>{} << 1 << same << 0
                               << QStringLiteral("[FSDM] Invalid source index set for move.");
    // A source equal to the count is out of range, while a destination equal to the count (4)
    // means "move to the end" and is allowed.
    QTest::newRow("source = count") << QList<int>{4} << 0 << same << 0
                                    << QStringLiteral("[FSDM] Invalid move indices: 4 to 0");
    QTest::newRow("negative destination")
        << QList<int>{1} << -1 << same << 0 << QStringLiteral("[FSDM] Invalid move indices: 1 to -1");
    QTest::newRow("destination = count + 1")
        << QList<int>{1} << 5 << same << 0 << QStringLiteral("[FSDM] Invalid move indices: 1 to 5");
}

// Each row starts from A, B, C, D at positions 0 to 3 and checks the names, positions, number of
// metadata saves and disk contents afterwards.
void StoreYearsTest::moveTimelines()
{
    QFETCH(QList<int>, sources);
    QFETCH(int, destination);
    QFETCH(QStringList, expected);
    QFETCH(int, writes);
    QFETCH(QString, logLine);

    Sandbox sandbox;
    auto store = storeWithYears(sandbox, {"A", "B", "C", "D"});
    LogCapture logs;
    store->moveTimelines(sources, destination);
    // The log line is the signal that the move was handled; the writes and their published results
    // are then drained before checking.
    QTRY_VERIFY(logs.hasLine(logLine));
    store->waitForPendingWrites();
    QCoreApplication::processEvents();
    QCOMPARE(names(store->timelines()), expected);
    QCOMPARE(orders(store->timelines()), QList<qint32>({0, 1, 2, 3}));
    // Only years whose position changed are saved; refused and no-op moves save nothing.
    QCOMPARE(logs.count(QStringLiteral("Saved metadata to")), writes);
    for (const FileTimeline &year : store->timelines())
        QCOMPARE(metadataIn(year.path).displayOrder, year.displayOrder);

    // Numbered already: nothing to renumber, nothing logged.
    logs.clear();
    // On a list already numbered 0 to 3, renumbering finds nothing to change and logs nothing.
    store->updateDisplayOrders();
    QVERIFY(logs.lines().isEmpty());
}

// Operations issued one after another, before the published list has caught up
// with the worker: every later metadata write keeps what the earlier ones wrote.
void StoreYearsTest::backToBackYearWritesKeepEachOthersChanges()
{
    Sandbox sandbox;
    auto store = storeWithYears(sandbox, {"A", "B", "C"});
    const FileTimeline a = store->timelines()[0];
    // Drains writes and queued events twice, so that work queued while handling the first round's
    // completions also finishes before the checks.
    auto settle = [&] {
        store->waitForPendingWrites();
        QCoreApplication::processEvents();
        store->waitForPendingWrites();
        QCoreApplication::processEvents();
    };
    // Checks id, position and year for each listed year, the three values a stale write could
    // overwrite.
    auto diskMatchesList = [&] {
        for (const FileTimeline &year : store->timelines()) {
            const Metadata metadata = metadataIn(year.path);
            if (metadata.id != year.id || metadata.displayOrder != year.displayOrder
                || metadata.year != std::optional<int>(year.year))
                return false;
        }
        return true;
    };

    // A year change, then a reorder computed from the list that still shows the old year.
    store->changeYear(a, 2026, [](std::optional<FileTimeline>) {});
    store->moveTimelines({0}, 3);
    settle();
    QCOMPARE(names(store->timelines()), QStringList({"B", "C", "A"}));
    QCOMPARE(store->timelines()[2].year, 2026);
    QCOMPARE(metadataIn(a.path).year, std::optional<int>(2026));
    QVERIFY(diskMatchesList());

    // A reorder, then a year change computed from the list that still shows the old position.
    store->moveTimelines({2}, 0);
    store->changeYear(store->timelines()[2], 2027, [](std::optional<FileTimeline>) {});
    settle();
    QCOMPARE(names(store->timelines()), QStringList({"A", "B", "C"}));
    QVERIFY(diskMatchesList());

    // Two reorders from the same list: the second one is what stays, on disk too.
    store->moveTimelines({0}, 3);
    store->moveTimelines({2}, 2);
    settle();
    QCOMPARE(names(store->timelines()), QStringList({"A", "B", "C"}));
    QVERIFY(diskMatchesList());
}

// Tests that a reorder computed from a stale list, which still holds the deleted B, does not write
// old B's position into the new folder that now has the name B.
void StoreYearsTest::staleReorderLeavesAFolderNameTakenOverAlone()
{
    Sandbox sandbox;
    auto store = storeWithYears(sandbox, {"A", "B"});
    const FileTimeline b = store->timelines()[1];
    // Delete B, make a new year under the same name, and reorder the list that
    // still shows the old B, all before any of it has come back.
    std::optional<FileTimeline> created;
    bool createdDone = false;
    store->deleteTimeline(b, [](bool) {});
    store->createTimeline(QStringLiteral("B"), [&](std::optional<FileTimeline> t) {
        created = t;
        createdDone = true;
    });
    store->moveTimelines({1}, 0);
    QTRY_VERIFY(createdDone);
    QVERIFY(created);
    store->waitForPendingWrites();
    QCoreApplication::processEvents();

    // The recreated B is a different year with its own id, and its file carries that id rather
    // than the deleted one's.
    QVERIFY(created->id != b.id);
    QCOMPARE(metadataIn(created->path).id, created->id);
    for (const FileTimeline &year : store->timelines())
        QCOMPARE(metadataIn(year.path).displayOrder, year.displayOrder);
}

// A child process moves the 2nd of four years to the end and is killed before
// the n-th file the move writes or removes, for every n; a launch then shows
// the old order (killed before anything was written) or the new one, and every
// metadata file holds its year's position.
void StoreYearsTest::reorderKilledAtEveryStep()
{
    // The child moves index 1 (B) to 4, the end, so the expected new order is A, C, D, B.
    const QStringList before{"A", "B", "C", "D"}, after{"A", "C", "D", "B"};
    int stopAt = 1;
    // Each run kills the child one step later; the first run in which the child is not killed ends
    // the loop, and the cap of 10 keeps the loop finite.
    for (; stopAt < 10; ++stopAt) {
        Sandbox sandbox;
        for (int i = 0; i < before.size(); ++i)
            makeYearFolder(sandbox.root(), before[i], metadataJson(QUuid::createUuid(), i, 2024, QStringLiteral("en")));
        const ChildRun child = runYearsChildProcess({QStringLiteral("move"), sandbox.root(), QString::number(stopAt),
                                                     QStringLiteral("1"), QStringLiteral("4")});
        // A killed child also counts as finished; only a child that ran to the end must exit with
        // 0.
        QVERIFY(child.finished);
        if (!child.killed)
            QCOMPARE(child.exitCode, 0);
        auto store = loadedStore(sandbox.options());
        // Only a kill before the first step leaves the old order; a kill at any later step must
        // still launch into the new order.
        QCOMPARE(names(store->timelines()), stopAt == 1 ? before : after);
        for (const FileTimeline &year : store->timelines())
            QCOMPARE(metadataIn(year.path).displayOrder, year.displayOrder);
        // The storage root holds exactly the four year folders afterwards, so no order file or
        // other hidden leftover survives the next launch.
        QCOMPARE(entriesOf(sandbox.root()), before);
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QStringLiteral("after a kill at step %1").arg(stopAt)));
        if (!child.killed)
            break;
    }
    // The order file, three metadata files, the order file removed.
    QCOMPARE(stopAt, 6);
}

// Each row gives a damaged metadata file for year B, which of its values must survive repair, and
// whether an earlier damaged copy already sits beside it.
void StoreYearsTest::damagedMetadataKeepsItsId_data()
{
    QTest::addColumn<QByteArray>("damaged");
    QTest::addColumn<bool>("idKept");
    QTest::addColumn<int>("year");
    QTest::addColumn<SupportedLanguage>("language");
    QTest::addColumn<bool>("earlierCopy"); // a copy from an earlier repair is beside it

    const QByteArray id = uuidText(kSharedId).toLatin1();
    const QByteArray whole = metadataJson(kSharedId, 1, 2023, QStringLiteral("da"));
    // Cut in the middle of the year field: the id survives, while the year falls back to the
    // clock's 2025 and the language to English.
    QTest::newRow("cut short after the id")
        << whole.left(whole.indexOf("\"year\"") + 9) << true << 2025 << SupportedLanguage::English << false;
    // 99999999999 does not fit an int, so the year is replaced by 2025 while the id and "da" are
    // kept.
    QTest::newRow("year out of range") << QByteArray(
        "{\"id\":\"" + id + "\",\"displayOrder\":1,\"year\":99999999999,\"language\":\"da\"}")
                                       << true << 2025 << SupportedLanguage::Danish << false;
    // Only the last three bytes are lost: the id and year 2023 survive, the language does not, and
    // the damaged copy must take the next free name.
    QTest::newRow("cut short, an earlier copy beside")
        << whole.left(whole.size() - 3) << true << 2023 << SupportedLanguage::English << true;
    // Cut inside the id, so it cannot be read and a new non-null id is made.
    QTest::newRow("cut inside the id") << whole.left(whole.indexOf(id) + 20) << false << 2025
                                       << SupportedLanguage::English << false;
    QTest::newRow("not JSON at all") << QByteArray("\x89PNG\r\n garbage") << false << 2025 << SupportedLanguage::English
                                     << false;
}

// A metadata file that cannot be read is repaired keeping what can still be
// read of it, its id first of all (the link to a shared copy), and is itself
// kept beside the repaired file.
void StoreYearsTest::damagedMetadataKeepsItsId()
{
    QFETCH(QByteArray, damaged);
    QFETCH(bool, idKept);
    QFETCH(int, year);
    QFETCH(SupportedLanguage, language);
    QFETCH(bool, earlierCopy);

    Sandbox sandbox;
    const QString root = sandbox.root();
    const QByteArray aJson = metadataJson(QUuid::createUuid(), 0, 2024, QStringLiteral("en"));
    const QString a = makeYearFolder(root, QStringLiteral("A"), aJson);
    const QString b = makeYearFolder(root, QStringLiteral("B"), damaged);
    // The card file in B must come through repair byte for byte.
    const QByteArray card =
        StoreCoding::encodeCard({QUuid::createUuid(), utc(2023, 3, 1), QStringLiteral("kept"), {}}).value();
    writeFile(b + QStringLiteral("/2023_9.week"), card);
    const QString copy = b + QStringLiteral("/.timeline_metadata.json.damaged");
    if (earlierCopy)
        writeFile(copy, "an earlier damaged file");

    LogCapture logs;
    FileTimeline loaded;
    {
        // The block ends the store's life before the files are read, so nothing it does later can
        // change what the checks see.
        auto store = loadedStore(sandbox.options());
        QCOMPARE(names(store->timelines()), QStringList({"A", "B"}));
        loaded = store->timelines()[1];
    }
    QCOMPARE(loaded.id == kSharedId, idKept);
    QVERIFY(!loaded.id.isNull());
    QCOMPARE(loaded.year, year);
    QCOMPARE(loaded.language, language);
    // B is second after A, so it is numbered 1 whatever the damaged file said, even when no
    // position could be read.
    QCOMPARE(loaded.displayOrder, 1);
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error reading metadata for B: ")));

    // The repaired file says so; the damaged one is beside it as it was.
    const Metadata metadata = metadataIn(b);
    QCOMPARE(metadata.id, loaded.id);
    QCOMPARE(metadata.displayOrder, 1);
    QCOMPARE(metadata.year, std::optional<int>(year));
    // With an earlier .damaged file present, the new copy goes to ".damaged.2" and the earlier
    // file is left as it was.
    QCOMPARE(readFile(earlierCopy ? copy + QStringLiteral(".2") : copy), damaged);
    if (earlierCopy)
        QCOMPARE(readFile(copy), QByteArray("an earlier damaged file"));
    // Nothing else is touched.
    QCOMPARE(readFile(b + QStringLiteral("/2023_9.week")), card);
    QCOMPARE(readFile(a + QStringLiteral("/.timeline_metadata.json")), aJson);

    // The next launch finds nothing to repair.
    const QStringList entries = entriesOf(b);
    logs.clear();
    auto again = loadedStore(sandbox.options());
    QCOMPARE(again->timelines()[1].id, loaded.id);
    QCOMPARE(logs.count(QStringLiteral("metadata")), 0);
    QCOMPARE(entriesOf(b), entries);
}

// Each row gives the child's mode, the year's name and how many write steps the child performs,
// which sets how many runs get killed.
void StoreYearsTest::creationKilledAtEveryStep_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("steps");
    // The hidden folder, its metadata, its rename into place.
    QTest::newRow("new year") << QStringLiteral("create") << QStringLiteral("Trip") << 3;
    // ... and then its position.
    QTest::newRow("year from a shared one") << QStringLiteral("shared") << QStringLiteral("Shared Year") << 4;
}

// A child process makes a year and is killed before the n-th file or folder
// it writes, for every n. A launch then lists no half-made year (nothing, or
// the year with its own metadata), and making the year again makes no second
// copy of it.
void StoreYearsTest::creationKilledAtEveryStep()
{
    // Each run starts with year A at position 0, kills the child at a later step each time, and
    // then checks the launch and a repeat of the creation.
    QFETCH(QString, mode);
    QFETCH(QString, name);
    QFETCH(int, steps);
    int stopAt = 1;
    for (; stopAt < 10; ++stopAt) {
        Sandbox sandbox;
        const QString root = sandbox.root();
        makeYearFolder(root, QStringLiteral("A"), metadataJson(QUuid::createUuid(), 0, 2024, QStringLiteral("en")));
        const ChildRun child = runYearsChildProcess({mode, root, QString::number(stopAt), name});
        QVERIFY(child.finished);
        if (!child.killed)
            QCOMPARE(child.exitCode, 0);
        // Where the year's folder is, so is its metadata.
        if (StoreFiles::exists(root + QLatin1Char('/') + name))
            QVERIFY(StoreCoding::readMetadataFile(root + QLatin1Char('/') + name + "/.timeline_metadata.json"));

        auto store = loadedStore(sandbox.options());
        const QStringList listed = names(store->timelines());
        // After a kill, the launch lists A alone or A and the new year, never a half-made year.
        QVERIFY(listed == QStringList{"A"} || listed == QStringList({"A", name}));
        // The listed names match the root's entries exactly, hidden ones included, so no hidden
        // work folder is left behind.
        QCOMPARE(entriesOf(root), listed); // nothing left behind
        // A year made from a shared one that survived the kill still carries the shared id.
        if (listed.size() == 2 && mode == QLatin1String("shared"))
            QCOMPARE(store->timelines()[1].id, kSharedId);

        // Made again: the one year, under its own name.
        if (mode == QLatin1String("create")) {
            // Making the year again succeeds whether the killed run finished it or not; an
            // existing folder of that name returns the existing year.
            QVERIFY(createYear(*store, name));
        } else {
            const auto made = await<std::pair<std::optional<FileTimeline>, QString>>([&](auto done) {
                store->createTimelineFromShared(name, kSharedId, 2024,
                                                [done](std::optional<FileTimeline> t, const QString &error) {
                                                    done({t, error});
                                                });
            });
            // A fresh shared creation must succeed; if the year is already listed, a refusal is
            // also accepted.
            QVERIFY(made && (made->first || listed.size() == 2));
        }
        store->waitForPendingWrites();
        // After the repeat, the root holds A and the one year under its own name, so no second
        // copy was made.
        QCOMPARE(entriesOf(root), QStringList({"A", name}));
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QStringLiteral("after a kill at step %1").arg(stopAt)));
        if (!child.killed)
            break;
    }
    // The loop ended on the first run that was not killed, which comes right after the last step,
    // for example run 4 for "create" with 3 steps.
    QCOMPARE(stopAt, steps + 1);
}

// A year named "Trip%1" already exists. The new shared year keeps "%1" literally, although that is
// QString::arg's placeholder syntax, and since the name is taken it gets the suffix "_1".
void StoreYearsTest::sharedYearNameWithPlaceholder()
{
    Sandbox sandbox;
    auto store = storeWithYears(sandbox, {"Trip%1"});
    const auto made = await<std::optional<FileTimeline>>([&](auto done) {
        store->createTimelineFromShared(QStringLiteral("Trip%1"), kSharedId, 2024,
                                        [done](std::optional<FileTimeline> t, const QString &) { done(t); });
    });
    QVERIFY(made && *made);
    QCOMPARE((*made)->name, QStringLiteral("Trip%1_1"));
    QCOMPARE((*made)->path, sandbox.root() + QStringLiteral("/Trip%1_1"));
    QCOMPARE(metadataIn((*made)->path).id, kSharedId);
}

// The child of the tests above that kill a process: makes or reorders years in
// the storage folder and kills itself before the stopAt-th file or folder it
// writes, renames or removes there.
// Arguments: --years-child move <storage folder> <stopAt> <source> <destination>
//            --years-child create|shared <storage folder> <stopAt> <name>
int runYearsChild(const QStringList &arguments)
{
    // Argument 2 is the mode, read right after the --years-child flag; 3 is the storage folder, 4
    // the stop step, and 5 onward belong to the mode.
    const QString mode = arguments.value(2);
    FileSystemDataManager::Options options;
    options.rootDirectory = arguments.value(3);
    // The calendar is set here because these options are built from scratch rather than taken from
    // a Sandbox.
    options.calendar = calendar("en_US");
    // The hook runs before each step the store takes on year files, and stops the process at the
    // chosen step.
    options.beforeYearsStep = killAtStep(arguments.value(4).toInt());
    // The parent's years are already numbered, so loading writes nothing and the step count starts
    // with the operation itself.
    std::unique_ptr<FileSystemDataManager> store = loadedStore(options);
    if (mode == QLatin1String("move")) {
        // Drains writes twice, as the tests' settle does, so every write the move queues happens
        // before the child exits.
        store->moveTimelines({arguments.value(5).toInt()}, arguments.value(6).toInt());
        store->waitForPendingWrites();
        QCoreApplication::processEvents();
        store->waitForPendingWrites();
        return 0;
    }
    if (mode == QLatin1String("create"))
        return createYear(*store, arguments.value(5)) ? 0 : 1;
    const auto made = await<std::optional<FileTimeline>>([&](auto done) {
        store->createTimelineFromShared(arguments.value(5), kSharedId, 2024,
                                        [done](std::optional<FileTimeline> t, const QString &) { done(t); });
    });
    // A shared year's position is written after its callback, so waiting here lets that last step
    // run, and be killed, inside the child.
    store->waitForPendingWrites();
    return made && *made ? 0 : 1;
}

// Runs every slot of the test class with the given command line and returns QTest's result.
int runStoreYearsTest(int argc, char **argv)
{
    StoreYearsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_StoreYears.moc"
