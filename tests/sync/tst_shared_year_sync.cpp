#include "GatewayTestSupport.h"
#include "StoreCoding.h"
#include "SyncTestPeer.h"
#include "TestSupport.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using namespace SyncTest;
using PlenwickTest::LogCapture;

namespace {

QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

CardFileContent card(const QDateTime &when, const QString &notes)
{
    return {QUuid::createUuid(), when, notes, std::nullopt};
}

QList<SyncCard> backendCards(Peer &peer, const QUuid &yearId)
{
    return GatewayTest::run(peer.gateway->fetchCards(yearId));
}

std::optional<SyncCard> backendCard(Peer &peer, const QUuid &yearId, const QUuid &cardId)
{
    for (const SyncCard &row : backendCards(peer, yearId)) {
        if (row.id == cardId)
            return row;
    }
    return std::nullopt;
}

std::optional<FileTimeline> yearWithId(FileSystemDataManager &store, const QUuid &id)
{
    for (const FileTimeline &year : store.timelines()) {
        if (year.id == id)
            return year;
    }
    return std::nullopt;
}

bool manualSync(Peer &peer)
{
    std::optional<bool> result;
    peer.sync->manualSync([&](bool ok) { result = ok; });
    (void)QTest::qWaitFor([&] { return result.has_value(); }, 20000);
    return result.value_or(false);
}

// A manual sync that succeeds, and the end of every year's part of it.
bool pullAll(Peer &peer, int years)
{
    QSignalSpy finished(peer.sync.get(), &SharedYearSync::timelinePullFinished);
    if (!manualSync(peer))
        return false;
    return QTest::qWaitFor([&] { return finished.size() >= years; }, 30000);
}

// One JPEG-looking picture text.
QByteArray pictureText()
{
    return QByteArray("\xFF\xD8\xFF\xE0 not much of a picture").toBase64();
}

QJsonObject rawRow(const QUuid &id, const QUuid &yearId, const QUuid &userId, const QString &timestamp,
                   const QJsonValue &imageData = QJsonValue::Null)
{
    return {{QStringLiteral("id"), idText(id)},
            {QStringLiteral("timeline_id"), idText(yearId)},
            {QStringLiteral("week"), 1},
            {QStringLiteral("year"), 2024},
            {QStringLiteral("timestamp"), timestamp},
            {QStringLiteral("notes"), QStringLiteral("from elsewhere")},
            {QStringLiteral("image_data"), imageData},
            {QStringLiteral("last_modified_by"), idText(userId)},
            {QStringLiteral("last_modified"), QStringLiteral("2024-06-12T10:00:00.000Z")}};
}

// The program restarted: a new store on the same folder and a new
// synchronisation on the same outbox, with the same gateway.
void restart(Peer &peer, QString root = {})
{
    if (root.isEmpty())
        root = peer.root();
    peer.sync.reset();
    peer.store.reset();
    FileSystemDataManager::Options storeOptions;
    storeOptions.rootDirectory = root;
    storeOptions.calendar = std::make_shared<WeekCalendar>(QByteArray("en_US"), QTimeZone("UTC"),
                                                           PlenwickTest::TestClock(utc(2024, 6, 12, 10)).clock());
    storeOptions.savingIndicatorResetMs = 20;
    storeOptions.loadOnCreation = false;
    peer.store = std::make_unique<FileSystemDataManager>(storeOptions);
    SharedYearSync::Options syncOptions;
    syncOptions.debounce = std::chrono::milliseconds(300);
    syncOptions.outboxPath = peer.outboxPath();
    peer.sync = std::make_unique<SharedYearSync>(peer.store.get(), peer.gateway.get(), syncOptions);
    bool loaded = false;
    peer.store->loadTimelinesFromDisk([&loaded] { loaded = true; });
    QTRY_VERIFY(loaded);
}

QList<SyncOutbox::Kind> pendingKinds(const Peer &peer)
{
    QList<SyncOutbox::Kind> kinds;
    for (const SyncOutbox::Entry &entry : peer.sync->pendingChanges())
        kinds.append(entry.kind);
    return kinds;
}

bool deleteCard(FileSystemDataManager &store, const CardFileContent &card, const FileTimeline &year)
{
    std::optional<bool> deleted;
    store.deleteCard(card, year, [&](bool ok) { deleted = ok; });
    (void)QTest::qWaitFor([&] { return deleted.has_value(); }, 10000);
    return deleted.value_or(false);
}

// A peer signed up as a new account; its address, for signing in again.
std::unique_ptr<Peer> makeAccount(QString *email, PeerOptions options = {})
{
    options.signUp = false;
    auto peer = makePeer(options);
    if (!peer)
        return nullptr;
    *email = randomEmail();
    GatewayTest::run(peer->gateway->signUp(*email, GatewayTest::kPassword));
    if (!peer->gateway->isAuthenticated())
        return nullptr;
    return peer;
}

bool isPending(const Peer &peer, const QUuid &cardId)
{
    for (const SyncOutbox::Entry &entry : peer.sync->pendingChanges()) {
        if (entry.cardId == cardId)
            return true;
    }
    return false;
}

// A backend with one shared year whose card rows never end: every page asked
// for comes back full, each row after the ones before it. Signing in gets a
// session; every other select is an empty list.
class EndlessRowsServer : public QObject
{
public:
    const QUuid userId = QUuid::createUuid();
    const QUuid yearId = QUuid::createUuid();
    bool rowsLeftOut = false; // every row has a date no card can hold
    QList<QUuid> sent;        // the card rows sent, in order

    EndlessRowsServer()
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &pending = m_pending[socket];
        pending += socket->readAll();
        while (true) {
            const qsizetype headEnd = pending.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QByteArray head = pending.left(headEnd);
            qsizetype bodySize = 0;
            for (const QByteArray &line : head.split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    bodySize = line.mid(15).trimmed().toLongLong();
            }
            if (pending.size() < headEnd + 4 + bodySize)
                return;
            pending.remove(0, headEnd + 4 + bodySize);
            const QUrl url(QStringLiteral("http://host") + QString::fromLatin1(head.split(' ').value(1)));
            const QByteArray body = answer(url);
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        }
    }

    QByteArray answer(const QUrl &url)
    {
        const QString path = url.path();
        if (path.startsWith(QLatin1String("/auth/v1/")))
            return QJsonDocument(QJsonObject{{"access_token", "a.b.c"},
                                             {"token_type", "bearer"},
                                             {"expires_in", 3600},
                                             {"refresh_token", "r"},
                                             {"user", QJsonObject{{"id", idText(userId)}}}})
                .toJson(QJsonDocument::Compact);
        if (path.endsWith(QLatin1String("/shared_timelines"))
            && QUrlQuery(url).hasQueryItem(QStringLiteral("owner_id")))
            return QJsonDocument(QJsonArray{QJsonObject{{"id", idText(QUuid::createUuid())},
                                                        {"timeline_id", idText(yearId)},
                                                        {"name", "Endless"},
                                                        {"year", 2024},
                                                        {"language", "en"},
                                                        {"owner_id", idText(userId)},
                                                        {"is_public", false},
                                                        {"created_at", "2024-01-01T00:00:00Z"},
                                                        {"updated_at", "2024-01-01T00:00:00Z"}}})
                .toJson(QJsonDocument::Compact);
        if (!path.endsWith(QLatin1String("/sync_cards")))
            return "[]";
        QJsonArray rows;
        const int limit = QUrlQuery(url).queryItemValue(QStringLiteral("limit")).toInt();
        for (int i = 0; i < limit; ++i) {
            const QUuid id = QUuid::fromString(
                QStringLiteral("00000000-0000-4000-8000-%1").arg(sent.size() + 1, 12, 16, QLatin1Char('0')));
            // A week of its own for each card, so that every row could be saved.
            const QString date = rowsLeftOut ? QStringLiteral("20000-01-01T00:00:00Z")
                                             : utc(2000, 1, 5).addDays(7 * sent.size()).toString(Qt::ISODate);
            rows.append(rawRow(id, yearId, userId, date));
            sent.append(id);
        }
        return QJsonDocument(rows).toJson(QJsonDocument::Compact);
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_pending;
};

// Holds the first card upload on the network thread that sends it until
// released; what the test does meanwhile happens while it is on its way.
class FirstUploadHeld
{
public:
    explicit FirstUploadHeld(GatewayTest::RecordingNetwork &network) : m_network(network)
    {
        network.setBeforeSending([this](const GatewayTest::RecordingNetwork::Request &request) {
            if (request.path().endsWith(QStringLiteral("/sync_cards")) && !m_held.exchange(true))
                m_release.acquire();
        });
    }
    ~FirstUploadHeld()
    {
        m_network.setBeforeSending({});
        m_release.release();
    }
    bool isHeld() const { return m_held; }
    void release() { m_release.release(); }

private:
    GatewayTest::RecordingNetwork &m_network;
    QSemaphore m_release;
    std::atomic<bool> m_held = false;
};

// The program as another process: signs in as `email`, saves `notes` into
// the card `cardId` of the year `yearId` (week of `when`) in the store at
// `root` with its outbox at `outbox`, and dies (SIGKILL) `delayMs` after the
// store has confirmed the save. Returns only on failure.
int saveThenDie(const QStringList &arguments)
{
    if (arguments.size() != 8)
        return 2;
    const QString root = arguments[1], outbox = arguments[2], email = arguments[3];
    const QUuid yearId(arguments[4]), cardId(arguments[5]);
    const QString notes = arguments[6];
    const int delayMs = arguments[7].toInt();
    SupabaseManager::Options gatewayOptions;
    gatewayOptions.configuration = BackendConfiguration::fromValues(backend().url, backend().anonKey);
    gatewayOptions.secretStore = std::make_shared<MemorySecretStore>();
    gatewayOptions.restoreSession = false;
    SupabaseManager gateway(gatewayOptions);
    GatewayTest::run(gateway.signIn(email, GatewayTest::kPassword));
    if (!gateway.isAuthenticated())
        return 3;
    FileSystemDataManager::Options storeOptions;
    storeOptions.rootDirectory = root;
    storeOptions.calendar = std::make_shared<WeekCalendar>(QByteArray("en_US"), QTimeZone("UTC"),
                                                           PlenwickTest::TestClock(utc(2024, 6, 12, 10)).clock());
    storeOptions.loadOnCreation = false;
    FileSystemDataManager store(storeOptions);
    SharedYearSync::Options syncOptions;
    syncOptions.debounce = std::chrono::hours(1);
    syncOptions.outboxPath = outbox;
    SharedYearSync sync(&store, &gateway, syncOptions);
    bool loaded = false;
    store.loadTimelinesFromDisk([&loaded] { loaded = true; });
    if (!QTest::qWaitFor([&] { return loaded; }, 20000))
        return 4;
    const std::optional<FileTimeline> year = yearWithId(store, yearId);
    if (!year)
        return 5;
    const auto die = [delayMs](bool made) {
        if (!made)
            QCoreApplication::exit(6);
        else if (delayMs == 0)
            ::kill(::getpid(), SIGKILL);
        else
            QTimer::singleShot(delayMs, [] { ::kill(::getpid(), SIGKILL); });
    };
    // "year:N": the year is moved to N instead.
    if (notes.startsWith(QStringLiteral("year:")))
        store.changeYear(*year, notes.mid(5).toInt(),
                         [die](std::optional<FileTimeline> changed) { die(bool(changed)); });
    else
        store.saveCard({cardId, utc(2024, 3, 6), notes, std::nullopt}, std::nullopt, *year,
                       [die](std::optional<CardFileContent> saved) { die(bool(saved)); });
    return QCoreApplication::exec();
}

// The peer's program ended: its synchronisation and store are gone, its
// folders stay.
void closeProgram(Peer &peer)
{
    peer.sync.reset();
    peer.store.reset();
}

} // namespace

class SharedYearSyncTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void uploadReachesAnotherUsersPull();
    void deletionAndYearChangeReachTheBackend();
    void launchPullComesAfterTheDefaultYear();
    void launchPullFollowsALateSessionRestore();
    void signedOutSyncReportsFalse();
    void pullFailuresWriteNothing();
    void metadataFailureLeavesNoYear();
    void hostileRowsStaySafe();
    void batchesRunOneAfterAnother();
    void quitFlushesTheQueue();
    void backendStopsMidPullAndMidBatch();
    void pendingDeletionIsNotUndoneByAPull();
    void offlineChangesReachTheBackendAfterARestart();
    void batchAsksForTheSharedRowOncePerYear();
    void batchSendsEachCardAsLastSaved();
    void cardRowsComeInPages();
    void signingOutStopsARound();
    void changesWaitForAnAccountThatCanSendThem();
    void unreadableCardFileWaitsForTheNextSync();
    void endlessCardRowsEndTheYear_data();
    void endlessCardRowsEndTheYear();
    void aSaveSurvivesTheProcessDyingRightAfterIt_data();
    void aSaveSurvivesTheProcessDyingRightAfterIt();
    void changesToYearsNeverSharedAreNotKept();
    void anotherAccountMidRoundStopsIt();
    void pullCutShortBySignOutFails();

private:
};

void SharedYearSyncTest::initTestCase()
{
    PlenwickTest::pinEnvironment();
}

void SharedYearSyncTest::uploadReachesAnotherUsersPull()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto alice = makePeer();
    auto bob = makePeer();
    QVERIFY(alice && bob);
    const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Trip: 2024"));
    QVERIFY(year);
    const std::optional<SharedTimeline> shared = shareAndJoin(*alice, *year, *bob);
    QVERIFY(shared);

    // Three saves of one card within the debounce: one upload, of the last one.
    LogCapture logs;
    CardFileContent memory = card(utc(2024, 3, 6), QStringLiteral("one"));
    for (const QString &notes : {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}) {
        memory.notes = notes;
        QVERIFY(saveCard(*alice->store, memory, *year));
    }
    const QString uploaded = QStringLiteral("[FSDM] Successfully synced card %1 to Supabase").arg(idText(memory.id));
    QTRY_VERIFY_WITH_TIMEOUT(logs.hasLine(uploaded), 10000);
    QCOMPARE(logs.count(uploaded), 1);
    QCOMPARE(backendCard(*alice, year->id, memory.id)->notes, std::optional<QString>(QStringLiteral("three")));

    // Bob has the year as a new local year: the sanitised name, the shared ids
    // and year, English, placed last; all of its cards in their week files.
    logs.clear();
    QVERIFY(pullAll(*bob, 1));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Processing 1 shared timelines")));
    QVERIFY(bob->store->lastSyncTime().isValid());
    const std::optional<FileTimeline> pulled = yearWithId(*bob->store, year->id);
    QVERIFY(pulled);
    QCOMPARE(pulled->name, QStringLiteral("Trip_ 2024"));
    QCOMPARE(pulled->path, bob->root() + QStringLiteral("/Trip_ 2024"));
    QCOMPARE(pulled->year, 2024);
    const auto metadata = StoreCoding::readMetadataFile(pulled->path + QStringLiteral("/.timeline_metadata.json"));
    QVERIFY(metadata);
    QCOMPARE(metadata->id, year->id);
    QCOMPARE(metadata->year, std::optional<int>(2024));
    QCOMPARE(metadata->language, std::optional<QString>(QStringLiteral("en")));
    QCOMPARE(metadata->displayOrder, 0);
    const auto saved = StoreCoding::readCardFile(pulled->path + QStringLiteral("/2024_10.week"));
    QVERIFY(saved);
    QCOMPARE(saved->id, memory.id);
    QCOMPARE(saved->notes, std::optional<QString>(QStringLiteral("three")));
    QCOMPARE(QDir(pulled->path).entryList({QStringLiteral("*.week")}, QDir::Files),
             QStringList{QStringLiteral("2024_10.week")});

    // The pulled cards are not sent back: the row keeps Alice as its last
    // modifier, and her edit made after Bob's pull stays.
    QCOMPARE(bob->sync->pendingSyncCount(), 0);
    memory.notes = QStringLiteral("four");
    QVERIFY(saveCard(*alice->store, memory, *year));
    QVERIFY(GatewayTest::run(alice->sync->flushPendingUploads(std::chrono::seconds(10))));
    QVERIFY(GatewayTest::run(bob->sync->flushPendingUploads(std::chrono::seconds(10))));
    QCOMPARE(logs.count(uploaded), 1);
    const std::optional<SyncCard> row = backendCard(*bob, year->id, memory.id);
    QCOMPARE(row->lastModifiedBy, alice->gateway->currentUser().id);
    QCOMPARE(row->notes, std::optional<QString>(QStringLiteral("four")));

    // The next pull finds every card and changes nothing; the shown year is reloaded.
    bob->store->loadCards(*pulled);
    QTRY_COMPARE(bob->store->selectedTimelineCards().size(), 1);
    const auto before = filesBelow(bob->root());
    logs.clear();
    QVERIFY(pullAll(*bob, 1));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Timeline %1 already exists locally").arg(shared->name)));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Synced 1 cards for existing timeline: Trip_ 2024")));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Refreshing cards in UI for synced timeline")));
    QCOMPARE(filesBelow(bob->root()), before);
    QCOMPARE(bob->store->timelines().size(), 1);

    // A card Bob lacks arrives in the existing year, and is shown.
    const CardFileContent later = card(utc(2024, 4, 10), QStringLiteral("later"));
    QVERIFY(saveCard(*alice->store, later, *year));
    QTRY_VERIFY_WITH_TIMEOUT(backendCard(*alice, year->id, later.id).has_value(), 10000);
    QVERIFY(pullAll(*bob, 1));
    QTRY_COMPARE(bob->store->selectedTimelineCards().size(), 2);
}

void SharedYearSyncTest::deletionAndYearChangeReachTheBackend()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto alice = makePeer();
    auto bob = makePeer();
    QVERIFY(alice && bob);
    const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Family"));
    QVERIFY(year);
    const std::optional<SharedTimeline> shared = shareAndJoin(*alice, *year, *bob);
    QVERIFY(shared);
    const CardFileContent kept = card(utc(2024, 2, 7), QStringLiteral("kept"));
    const CardFileContent gone = card(utc(2024, 2, 14), QStringLiteral("gone"));
    const CardFileContent vanished = card(utc(2024, 2, 21), QStringLiteral("its file went elsewhere"));
    QVERIFY(saveCard(*alice->store, kept, *year));
    QVERIFY(saveCard(*alice->store, gone, *year));
    QVERIFY(saveCard(*alice->store, vanished, *year));
    QTRY_COMPARE_WITH_TIMEOUT(backendCards(*alice, year->id).size(), 3, 10000);

    LogCapture logs;
    bool deleted = false;
    alice->store->deleteCard(gone, *year, [&](bool ok) { deleted = ok; });
    QTRY_VERIFY(deleted);
    QTRY_VERIFY_WITH_TIMEOUT(
        logs.hasLine(QStringLiteral("[FSDM] Successfully deleted card %1 from Supabase").arg(idText(gone.id))), 10000);
    QVERIFY(!backendCard(*alice, year->id, gone.id));

    // A card whose file is already gone from the folder is deleted from the
    // shared year all the same.
    QVERIFY(QFile::remove(year->path + QStringLiteral("/2024_8.week")));
    deleted = false;
    alice->store->deleteCard(vanished, *year, [&](bool ok) { deleted = ok; });
    QTRY_VERIFY(deleted);
    QTRY_VERIFY_WITH_TIMEOUT(
        logs.hasLine(QStringLiteral("[FSDM] Successfully deleted card %1 from Supabase").arg(idText(vanished.id))),
        10000);
    QVERIFY(!backendCard(*alice, year->id, vanished.id));

    std::optional<FileTimeline> changed;
    alice->store->changeYear(*year, 2023, [&](std::optional<FileTimeline> result) { changed = result; });
    QTRY_VERIFY(changed);
    QTRY_VERIFY_WITH_TIMEOUT(
        logs.hasLine(QStringLiteral("[FSDM] Successfully updated shared timeline and cards in Supabase")), 10000);
    QCOMPARE(GatewayTest::run(alice->gateway->getSharedTimeline(year->id))->year, 2023);
    QCOMPARE(backendCard(*alice, year->id, kept.id)->timestamp.date().year(), 2023);

    // Bob's pull brings the year with its new year and without the deleted card
    // (the year's first card and the kept one).
    QVERIFY(pullAll(*bob, 1));
    const std::optional<FileTimeline> pulled = yearWithId(*bob->store, year->id);
    QVERIFY(pulled);
    QCOMPARE(pulled->year, 2023);
    const QList<SyncCard> remaining = backendCards(*alice, year->id);
    QCOMPARE(remaining.size(), 2);
    const QStringList weekFiles = QDir(pulled->path).entryList({QStringLiteral("*.week")}, QDir::Files);
    QCOMPARE(weekFiles.size(), 2);
    for (const QString &name : weekFiles) {
        const auto file = StoreCoding::readCardFile(pulled->path + QLatin1Char('/') + name);
        QVERIFY(file);
        QVERIFY(file->id != gone.id);
        QCOMPARE(file->timestamp.date().year(), 2023);
    }
}

void SharedYearSyncTest::launchPullComesAfterTheDefaultYear()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto alice = makePeer();
    QVERIFY(alice);
    const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Shared"));
    QVERIFY(year);
    auto bobSecrets = std::make_shared<MemorySecretStore>();
    {
        auto bobBefore = makePeer({.secrets = bobSecrets});
        QVERIFY(bobBefore);
        QVERIFY(shareAndJoin(*alice, *year, *bobBefore));
    }

    // Bob launches signed in with an empty storage folder.
    LogCapture logs;
    PeerOptions options;
    options.secrets = bobSecrets;
    options.restoreSession = true;
    options.signUp = false;
    options.loadOnCreation = false;
    auto bob = makePeer(options);
    QVERIFY(bob);
    GatewayTest::awaitSessionRestore(*bob->gateway);
    QVERIFY(bob->gateway->isAuthenticated());
    // A fresh store in an empty folder, with the launch sequence.
    FileSystemDataManager::Options storeOptions;
    storeOptions.rootDirectory = bob->dir->path() + QStringLiteral("/Launch");
    storeOptions.savingIndicatorResetMs = 20;
    FileSystemDataManager store(storeOptions);
    SharedYearSync::Options syncOptions;
    syncOptions.outboxPath = bob->outboxPath();
    SharedYearSync sync(&store, bob->gateway.get(), syncOptions);
    QTRY_VERIFY_WITH_TIMEOUT(yearWithId(store, year->id).has_value(), 20000);
    QTRY_COMPARE(store.timelines().size(), 2);

    const QStringList lines = logs.lines();
    const auto indexOf = [&](const QString &fragment) {
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines[i].contains(fragment))
                return i;
        }
        return qsizetype(-1);
    };
    QVERIFY(indexOf(QStringLiteral("[FSDM] Starting sync with shared timelines...")) >= 0);
    QVERIFY(indexOf(QStringLiteral("No timelines found. Creating default 'My Timeline'.")) >= 0);
    QVERIFY(indexOf(QStringLiteral("No timelines found"))
            < indexOf(QStringLiteral("[FSDM] Created local timeline: Shared")));
    QCOMPARE(store.timelines().at(0).name, QStringLiteral("My Timeline"));
    QCOMPARE(store.timelines().at(1).name, QStringLiteral("Shared"));
    QCOMPARE(store.timelines().at(1).displayOrder, 1);
}

void SharedYearSyncTest::launchPullFollowsALateSessionRestore()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto alice = makePeer();
    QVERIFY(alice);
    const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Late"));
    QVERIFY(year);
    // Bob's session is kept under the address he talks to: the link's.
    BackendLink link{QUrl(backend().url)};
    auto bobSecrets = std::make_shared<MemorySecretStore>();
    {
        auto bobBefore = makePeer({.url = link.url(), .secrets = bobSecrets});
        QVERIFY(bobBefore);
        QVERIFY(shareAndJoin(*alice, *year, *bobBefore));
    }

    // The restore of Bob's stored session is held back until the years are listed.
    link.hold();
    LogCapture logs;
    PeerOptions options;
    options.url = link.url();
    options.secrets = bobSecrets;
    options.restoreSession = true;
    options.signUp = false;
    options.loadOnCreation = true;
    options.clockOffsetSeconds = 3590; // the stored token is about to expire: the restore refreshes it
    auto bob = makePeer(options);
    QVERIFY(bob);
    QTRY_VERIFY(logs.hasLine(QStringLiteral("[FSDM] Not authenticated, skipping shared timeline sync")));
    QVERIFY(bob->gateway->isRestoringSession());
    link.release();
    QTRY_VERIFY_WITH_TIMEOUT(yearWithId(*bob->store, year->id).has_value(), 20000);
    QCOMPARE(logs.count(QStringLiteral("[FSDM] Starting sync with shared timelines...")), 1);
    // Once per launch: a second listing does not pull again.
    bob->sync->syncWithSharedTimelines();
    QCOMPARE(logs.count(QStringLiteral("[FSDM] Starting sync with shared timelines...")), 1);
    QVERIFY(logs.lines().indexOf(QStringLiteral("[FSDM] Not authenticated, skipping shared timeline sync"))
            < logs.lines().indexOf(QStringLiteral("[FSDM] Starting sync with shared timelines...")));
}

void SharedYearSyncTest::signedOutSyncReportsFalse()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto peer = makePeer({.signUp = false});
    QVERIFY(peer);
    LogCapture logs;
    std::optional<bool> result;
    peer->sync->manualSync([&](bool ok) { result = ok; });
    QVERIFY(!result); // never before the call has returned
    QTRY_COMPARE(result, std::optional<bool>(false));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Not authenticated, cannot sync shared timelines")));
    QVERIFY(!peer->store->lastSyncTime().isValid());
}

void SharedYearSyncTest::pullFailuresWriteNothing()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto alice = makePeer();
    auto bob = makePeer();
    QVERIFY(alice && bob);
    const std::optional<FileTimeline> clashYear = newYear(*alice, QStringLiteral("Clash"));
    const std::optional<FileTimeline> brokenYear = newYear(*alice, QStringLiteral("Broken"));
    QVERIFY(clashYear && brokenYear);
    QVERIFY(shareAndJoin(*alice, *clashYear, *bob));
    QVERIFY(shareAndJoin(*alice, *brokenYear, *bob));
    QVERIFY(pullAll(*bob, 2));
    const FileTimeline clash = *yearWithId(*bob->store, clashYear->id);
    const FileTimeline broken = *yearWithId(*bob->store, brokenYear->id);

    // Bob has his own card in a week for which Alice then uploads another, and
    // a card file he cannot read in a week Alice also fills.
    const CardFileContent mine = card(utc(2024, 5, 8), QStringLiteral("mine"));
    QVERIFY(saveCard(*bob->store, mine, clash));
    QFile unreadable(clash.path + QStringLiteral("/2024_22.week"));
    QVERIFY(unreadable.open(QIODevice::WriteOnly));
    unreadable.write("not a card");
    unreadable.close();
    const CardFileContent theirs = card(utc(2024, 5, 9), QStringLiteral("theirs"));
    const CardFileContent overBroken = card(utc(2024, 5, 29), QStringLiteral("over the broken file"));
    const CardFileContent fine = card(utc(2024, 8, 7), QStringLiteral("fine"));
    for (const CardFileContent &c : {theirs, overBroken, fine})
        QVERIFY(saveCard(*alice->store, c, *clashYear));
    const CardFileContent x = card(utc(2024, 8, 7), QStringLiteral("x"));
    QVERIFY(saveCard(*alice->store, x, *brokenYear));
    // Alice's three and Bob's own.
    QTRY_COMPARE_WITH_TIMEOUT(backendCards(*alice, clashYear->id).size(), 4, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(backendCards(*alice, brokenYear->id).size(), 1, 10000);

    // Weeks held by other cards leave their rows out, and that is no failure.
    auto before = filesBelow(bob->root());
    LogCapture logs;
    QVERIFY(pullAll(*bob, 2));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Synced new card %1 to existing timeline").arg(idText(fine.id))));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Synced new card %1 to existing timeline").arg(idText(x.id))));
    QVERIFY(!logs.contains(QStringLiteral("Synced new card ") + idText(theirs.id)));
    QVERIFY(!logs.contains(QStringLiteral("Synced new card ") + idText(overBroken.id)));
    auto after = filesBelow(bob->root());
    // Only the two new cards' files were added; nothing else changed.
    QCOMPARE(after.size(), before.size() + 2);
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QCOMPARE(after.value(it.key()), it.value());

    // The second year's folder cannot be listed (a file took its place): the
    // year is left out and the sync reports the failure.
    QVERIFY(QDir(broken.path).removeRecursively());
    QFile placeholder(broken.path);
    QVERIFY(placeholder.open(QIODevice::WriteOnly));
    placeholder.write("a file where the folder was");
    placeholder.close();
    const QDateTime synced = bob->store->lastSyncTime();
    before = filesBelow(bob->root());
    logs.clear();
    QVERIFY(!manualSync(*bob));
    QVERIFY(
        logs.hasLine(QStringLiteral("[FSDM] Skipping timeline Broken in this sync: its card files cannot be listed")));
    QCOMPARE(filesBelow(bob->root()), before);
    QCOMPARE(bob->store->lastSyncTime(), synced);
}

void SharedYearSyncTest::metadataFailureLeavesNoYear()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto alice = makePeer();
    auto bob = makePeer();
    QVERIFY(alice && bob);
    const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Unwritable"));
    QVERIFY(year);
    QVERIFY(shareAndJoin(*alice, *year, *bob));

    // No file of this process can grow past a few bytes while the year is made.
    struct rlimit saved
    {
    };
    getrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    tiny.rlim_cur = 8;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    {
        // Lifted again however this part ends, or every later test inherits it.
        const auto restore = qScopeGuard([&] { setrlimit(RLIMIT_FSIZE, &saved); });
        LogCapture logs;
        QVERIFY(!manualSync(*bob));
        QVERIFY(logs.contains(QStringLiteral("[FSDM] Error creating local timeline from shared: ")));
    }

    QVERIFY(!yearWithId(*bob->store, year->id));
    QCOMPARE(QDir(bob->root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
    // The next pull makes the year once.
    QVERIFY(pullAll(*bob, 1));
    QVERIFY(yearWithId(*bob->store, year->id));
    QCOMPARE(QDir(bob->root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{QStringLiteral("Unwritable")});
}

void SharedYearSyncTest::hostileRowsStaySafe()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto alice = makePeer();
    auto bob = makePeer();
    QVERIFY(alice && bob);

    // Names that must not become paths of their own.
    const QStringList names = {QStringLiteral("../x"), QStringLiteral("/"), QStringLiteral(".."), QStringLiteral("..."),
                               QString(300, QLatin1Char('n'))};
    QList<FileTimeline> years;
    for (const QString &name : names) {
        FileTimeline year{QUuid::createUuid(), name, QString(), 2024, SupportedLanguage::English, {}, 0};
        const SharedTimeline shared = GatewayTest::run(alice->gateway->createSharedTimeline(year));
        const QString code = GatewayTest::run(alice->gateway->generateShareCode(shared.id));
        GatewayTest::run(bob->gateway->joinTimeline(code));
        years.append(year);
    }
    // Card rows of the first year: a picture that is not a picture, one whose
    // base64 text has padding inside it, two cards of one week, and the id of
    // a card Bob has in a year of his own.
    const std::optional<FileTimeline> own = newYear(*bob, QStringLiteral("Own"));
    QVERIFY(own);
    const CardFileContent bobsCard = card(utc(2024, 9, 4), QStringLiteral("Bob's own"));
    QVERIFY(saveCard(*bob->store, bobsCard, *own));
    const QUuid aliceId = alice->gateway->currentUser().id;
    const QUuid yearId = years.first().id;
    const QUuid notBase64 = QUuid::createUuid(), notPicture = QUuid::createUuid(), farFuture = QUuid::createUuid(),
                weekOne = QUuid::createUuid(), weekTwo = QUuid::createUuid(), padded = QUuid::createUuid();
    QVERIFY(insertRawCards(aliceId,
                           QJsonArray{
                               rawRow(notPicture, yearId, aliceId, QStringLiteral("2024-01-17T12:00:00Z"),
                                      QString::fromLatin1(QByteArray("#!/bin/sh").toBase64())),
                               rawRow(weekOne, yearId, aliceId, QStringLiteral("2024-02-07T12:00:00Z"),
                                      QString::fromLatin1(pictureText())),
                               rawRow(weekTwo, yearId, aliceId, QStringLiteral("2024-02-08T12:00:00Z")),
                               rawRow(bobsCard.id, yearId, aliceId, QStringLiteral("2024-03-06T12:00:00Z")),
                               rawRow(padded, yearId, aliceId, QStringLiteral("2024-04-03T12:00:00Z"),
                                      QString::fromLatin1(pictureText() + "A=AA")),
                           }));
    // A date the program cannot hold, in the second year, and a picture that is
    // not base64 text, in the third: those rows are left out, the years still pull.
    QVERIFY(insertRawCards(
        aliceId, QJsonArray{rawRow(farFuture, years[1].id, aliceId, QStringLiteral("20000-01-01T00:00:00Z"))}));
    QVERIFY(insertRawCards(aliceId,
                           QJsonArray{rawRow(notBase64, years[2].id, aliceId, QStringLiteral("2024-01-10T12:00:00Z"),
                                             QStringLiteral("%%% not base64 %%%"))}));

    const auto bobsOwnFiles = filesBelow(own->path);
    LogCapture logs;
    // The bad rows are left out and every year pulls: the sync succeeds.
    QVERIFY(manualSync(*bob));
    const QString storage = QDir(bob->root()).canonicalPath();
    // Everything stayed inside the storage folder, in plain folders of its own.
    const QStringList outside =
        QDir(bob->dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QCOMPARE(outside, QStringList{QStringLiteral("Plenwick")});
    QStringList folders;
    for (const FileTimeline &year : years) {
        const std::optional<FileTimeline> local = yearWithId(*bob->store, year.id);
        QVERIFY2(local, qPrintable(year.name));
        QCOMPARE(QFileInfo(local->path).canonicalPath(), storage);
        QVERIFY(!local->name.startsWith(QLatin1Char('.')));
        QVERIFY(!local->name.contains(QLatin1Char('/')));
        QVERIFY(local->name.toUtf8().size() <= 200);
        folders.append(local->name);
    }
    QCOMPARE(folders.first(), QStringLiteral("_x"));
    QCOMPARE(folders.at(1), QStringLiteral("_"));

    // The rows: the two bad pictures skipped, one card of the shared week, the
    // other refused, Bob's own card untouched.
    const FileTimeline first = *yearWithId(*bob->store, yearId);
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Downloaded 5 cards for timeline: _x")));
    QVERIFY(logs.hasLine(
        QStringLiteral("[FSDM] Skipping downloaded card %1: its picture is not base64 text").arg(idText(padded))));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Skipping downloaded card %1: its picture is not a JPEG or PNG picture")
                             .arg(idText(notPicture))));
    // Rows come in the order of their ids: of the two cards of one week, the
    // first by id is saved and the other is refused.
    const QUuid firstOfWeek = weekOne.toRfc4122() < weekTwo.toRfc4122() ? weekOne : weekTwo;
    const QUuid secondOfWeek = firstOfWeek == weekOne ? weekTwo : weekOne;
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Downloaded and saved card ") + idText(firstOfWeek)));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Failed to save downloaded card ") + idText(secondOfWeek)));
    QVERIFY(logs.contains(QStringLiteral("[SupabaseManager] ❌ Skipping card row %1: ").arg(idText(farFuture))));
    QVERIFY(logs.contains(QStringLiteral("[SupabaseManager] ❌ Skipping card row %1: ").arg(idText(notBase64))));
    QVERIFY(!logs.contains(QStringLiteral("[FSDM] Error downloading cards for timeline")));
    const FileTimeline third = *yearWithId(*bob->store, years[2].id);
    QCOMPARE(QDir(third.path).entryList({QStringLiteral("*.week")}, QDir::Files), QStringList());
    QCOMPARE(StoreCoding::readCardFile(first.path + QStringLiteral("/2024_6.week"))->id, firstOfWeek);
    QCOMPARE(filesBelow(own->path), bobsOwnFiles);
    QCOMPARE(QDir(first.path).entryList({QStringLiteral("*.week")}, QDir::Files).size(), 2);
}

void SharedYearSyncTest::batchesRunOneAfterAnother()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    BackendLink link{QUrl(backend().url)};
    auto alice = makePeer({.url = link.url()});
    QVERIFY(alice);
    const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Order"));
    QVERIFY(year);
    QVERIFY(GatewayTest::run(alice->gateway->createSharedTimeline(*year)).timelineId == year->id);
    QTRY_VERIFY_WITH_TIMEOUT(alice->sync->isIdle(), 10000);

    // The first batch is held on its way; a newer copy saved meanwhile waits for it.
    LogCapture logs;
    CardFileContent memory = card(utc(2024, 10, 2), QStringLiteral("older"));
    link.hold();
    QVERIFY(saveCard(*alice->store, memory, *year));
    QTRY_VERIFY(logs.hasLine(QStringLiteral("[FSDM] Performing batch sync of 1 cards")));
    memory.notes = QStringLiteral("newer");
    QVERIFY(saveCard(*alice->store, memory, *year));
    QTRY_COMPARE(alice->sync->pendingSyncCount(), 1);
    // The debounce's end (as the timer would): the second batch waits for the first.
    alice->sync->performBatchSync();
    QCoreApplication::processEvents();
    QCOMPARE(logs.count(QStringLiteral("Performing batch sync")), 1);
    QVERIFY(!alice->sync->isIdle());
    link.release();
    QTRY_COMPARE_WITH_TIMEOUT(logs.count(QStringLiteral("Successfully synced card")), 2, 10000);
    QCOMPARE(backendCard(*alice, year->id, memory.id)->notes, std::optional<QString>(QStringLiteral("newer")));
}

void SharedYearSyncTest::quitFlushesTheQueue()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    BackendLink link{QUrl(backend().url)};
    auto alice =
        makePeer({.url = link.url(), .debounce = std::chrono::hours(1), .flushLimit = std::chrono::milliseconds(500)});
    QVERIFY(alice);
    const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Quit"));
    QVERIFY(year);
    GatewayTest::run(alice->gateway->createSharedTimeline(*year));
    const CardFileContent last = card(utc(2024, 11, 6), QStringLiteral("saved just before quitting"));
    QVERIFY(saveCard(*alice->store, last, *year));
    QVERIFY(GatewayTest::run(alice->sync->flushPendingUploads(std::chrono::seconds(10))));
    QVERIFY(backendCard(*alice, year->id, last.id));

    // A backend that does not answer: quit gives up after the limit, with a line.
    LogCapture logs;
    link.hold();
    const CardFileContent stuck = card(utc(2024, 11, 13), QStringLiteral("stuck"));
    QVERIFY(saveCard(*alice->store, stuck, *year));
    QVERIFY(!GatewayTest::run(alice->sync->flushPendingUploads()));
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Gave up waiting for pending uploads at quit")));
    // It is on disk for the next launch.
    QFile outbox(alice->outboxPath());
    QVERIFY(outbox.open(QIODevice::ReadOnly));
    QVERIFY(outbox.readAll().contains(idText(stuck.id).toLatin1()));
    link.release();
    QTRY_VERIFY_WITH_TIMEOUT(alice->sync->isIdle(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(alice->sync->pendingSyncCount(), 0, 10000);
}

void SharedYearSyncTest::backendStopsMidPullAndMidBatch()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    BackendLink link{QUrl(backend().url)};
    auto alice = makePeer();
    auto bob = makePeer({.url = link.url()});
    QVERIFY(alice && bob);
    QList<FileTimeline> years;
    for (int i = 0; i < 3; ++i) {
        const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Year %1").arg(i));
        QVERIFY(year);
        QVERIFY(shareAndJoin(*alice, *year, *bob));
        for (int week = 0; week < 6; ++week)
            QVERIFY(saveCard(*alice->store,
                             card(utc(2024, 1, 3).addDays(7 * (week + 1)), QStringLiteral("w%1").arg(week)), *year));
        years.append(*year);
    }
    QTRY_COMPARE_WITH_TIMEOUT(backendCards(*alice, years.last().id).size(), 6, 10000);

    // Mid-pull: the backend stops as soon as the first year has been made.
    LogCapture logs;
    const std::optional<FileTimeline> own = newYear(*bob, QStringLiteral("Own"));
    QVERIFY(own);
    QTRY_VERIFY_WITH_TIMEOUT(bob->sync->isIdle(), 10000);
    link.cutAtRequest(4); // the list of shared years (three requests) passes, the card fetches fail
    const auto ownFiles = filesBelow(own->path);
    // The sync reports the failure and records no sync time.
    QVERIFY(!manualSync(*bob));
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error downloading cards for timeline")));
    QVERIFY(!bob->store->lastSyncTime().isValid());
    QTRY_VERIFY_WITH_TIMEOUT(bob->sync->isIdle(), 20000);
    QCOMPARE(filesBelow(own->path), ownFiles);

    // The program goes on: a local save works while the backend is away, and
    // its upload fails with a line.
    const CardFileContent offline = card(utc(2024, 12, 4), QStringLiteral("offline"));
    const std::optional<FileTimeline> firstPulled = yearWithId(*bob->store, years.first().id);
    QVERIFY(firstPulled);
    QVERIFY(saveCard(*bob->store, offline, *firstPulled));
    QTRY_VERIFY_WITH_TIMEOUT(logs.contains(QStringLiteral("[FSDM] Error syncing card ") + idText(offline.id)), 20000);

    // Back again: the next sync completes, every year with all of its cards,
    // and the card saved meanwhile goes up.
    QVERIFY(link.start());
    QVERIFY(pullAll(*bob, 3));
    QVERIFY(bob->store->lastSyncTime().isValid());
    QTRY_VERIFY_WITH_TIMEOUT(backendCard(*alice, years.first().id, offline.id).has_value(), 20000);
    for (const FileTimeline &year : years) {
        const std::optional<FileTimeline> local = yearWithId(*bob->store, year.id);
        QVERIFY(local);
        QTRY_VERIFY_WITH_TIMEOUT(QDir(local->path).entryList({QStringLiteral("*.week")}, QDir::Files).size() >= 6,
                                 20000);
    }
    QCOMPARE(filesBelow(own->path), ownFiles);

    // Mid-batch: the backend stops after the first upload of a batch.
    QTRY_VERIFY_WITH_TIMEOUT(bob->sync->isIdle(), 20000);
    logs.clear();
    QList<CardFileContent> batch;
    for (int i = 0; i < 5; ++i) {
        CardFileContent c = card(utc(2024, 12, 11).addDays(i), QStringLiteral("batch %1").arg(i));
        c.timestamp = utc(2024, 7, 3).addDays(7 * i);
        batch.append(c);
    }
    const FileTimeline target = *yearWithId(*bob->store, years.last().id);
    // The first card's lookup and upload pass, then the backend is gone.
    link.cutAtRequest(3);
    for (const CardFileContent &c : batch)
        QVERIFY(saveCard(*bob->store, c, target));
    QTRY_VERIFY_WITH_TIMEOUT(bob->sync->isIdle(), 20000);
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error syncing card ")));
    QCOMPARE(bob->sync->pendingSyncCount(), 4);
    const auto localAfterBatch = filesBelow(bob->root());
    QVERIFY(link.start());
    QVERIFY(pullAll(*bob, 3));
    QCOMPARE(filesBelow(bob->root()), localAfterBatch);
    // The next sync sent the rest of the batch.
    QTRY_COMPARE_WITH_TIMEOUT(bob->sync->pendingSyncCount(), 0, 20000);
    for (const CardFileContent &c : batch)
        QCOMPARE(backendCard(*alice, years.last().id, c.id)->notes, c.notes);
}

void SharedYearSyncTest::pendingDeletionIsNotUndoneByAPull()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto network = std::make_shared<GatewayTest::RecordingNetwork>();
    auto alice = makePeer();
    auto bob = makePeer({.network = network});
    QVERIFY(alice && bob);
    const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Deleted"));
    QVERIFY(year);
    QVERIFY(shareAndJoin(*alice, *year, *bob));
    const CardFileContent gone = card(utc(2024, 3, 13), QStringLiteral("deleted by Bob"));
    QVERIFY(saveCard(*alice->store, gone, *year));
    QVERIFY(GatewayTest::run(alice->sync->flushPendingUploads(std::chrono::seconds(10))));
    QVERIFY(pullAll(*bob, 1));
    const FileTimeline pulled = *yearWithId(*bob->store, year->id);
    const QString goneFile = pulled.path + QStringLiteral("/2024_11.week");
    QCOMPARE(StoreCoding::readCardFile(goneFile)->id, gone.id);

    // Bob deletes the card while its deletion cannot reach the backend: it
    // stays pending, and neither a sync nor a restart brings the card back.
    network->failMethod("DELETE");
    LogCapture logs;
    QVERIFY(deleteCard(*bob->store, gone, pulled));
    QTRY_VERIFY_WITH_TIMEOUT(logs.contains(QStringLiteral("[FSDM] Error deleting card from Supabase: ")), 10000);
    QCOMPARE(pendingKinds(*bob), QList<SyncOutbox::Kind>{SyncOutbox::Kind::deletion});
    for (int round = 0; round < 2; ++round) {
        logs.clear();
        QVERIFY(pullAll(*bob, 1));
        QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Skipping downloaded card %1: it was deleted here and the sharing "
                                            "service has not confirmed the deletion yet")
                                 .arg(idText(gone.id))));
        QVERIFY(!QFile::exists(goneFile));
        QVERIFY(backendCard(*alice, year->id, gone.id));
        restart(*bob);
        QCOMPARE(pendingKinds(*bob), QList<SyncOutbox::Kind>{SyncOutbox::Kind::deletion});
    }

    // Reachable again: the next sync sends the deletion, which is then done.
    network->failMethod({});
    logs.clear();
    QVERIFY(pullAll(*bob, 1));
    QTRY_VERIFY_WITH_TIMEOUT(
        logs.hasLine(QStringLiteral("[FSDM] Successfully deleted card %1 from Supabase").arg(idText(gone.id))), 10000);
    QVERIFY(bob->sync->pendingChanges().isEmpty());
    QVERIFY(!backendCard(*alice, year->id, gone.id));
    QVERIFY(pullAll(*bob, 1));
    QVERIFY(!QFile::exists(goneFile));
}

void SharedYearSyncTest::offlineChangesReachTheBackendAfterARestart()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto network = std::make_shared<GatewayTest::RecordingNetwork>();
    auto alice = makePeer({.network = network});
    QVERIFY(alice);
    const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Offline"));
    const std::optional<FileTimeline> dropped = newYear(*alice, QStringLiteral("Dropped"));
    QVERIFY(year && dropped);
    GatewayTest::run(alice->gateway->createSharedTimeline(*year));
    GatewayTest::run(alice->gateway->createSharedTimeline(*dropped));

    // Offline: a card saved twice, a card of a year deleted afterwards, and a
    // year change. Nothing gets through, everything is kept, on disk.
    network->failAll = true;
    LogCapture logs;
    CardFileContent edited = card(utc(2024, 5, 15), QStringLiteral("first"));
    QVERIFY(saveCard(*alice->store, edited, *year));
    QTRY_VERIFY_WITH_TIMEOUT(logs.contains(QStringLiteral("[FSDM] Error syncing card ") + idText(edited.id)), 10000);
    QTRY_VERIFY(alice->sync->isIdle());
    edited.notes = QStringLiteral("second");
    QVERIFY(saveCard(*alice->store, edited, *year));
    QVERIFY(saveCard(*alice->store, card(utc(2024, 5, 15), QStringLiteral("gone with its year")), *dropped));
    std::optional<FileTimeline> changed;
    alice->store->changeYear(*year, 2023, [&](std::optional<FileTimeline> result) { changed = result; });
    QTRY_VERIFY(changed);
    bool yearDeleted = false;
    alice->store->deleteTimeline(*dropped, [&](bool ok) { yearDeleted = ok; });
    QTRY_VERIFY(yearDeleted);
    QTRY_VERIFY_WITH_TIMEOUT(alice->sync->isIdle(), 10000);
    network->failAll = false;
    QCOMPARE(GatewayTest::run(alice->gateway->getSharedTimeline(year->id))->year, 2024);
    QVERIFY(!backendCard(*alice, year->id, edited.id));
    network->failAll = true;

    // After a restart, the outbox still holds it, oldest first: the year
    // change and the two rewritten cards (the year's first one and the edited
    // one). The card of the deleted year went with its year.
    restart(*alice);
    QCOMPARE(
        pendingKinds(*alice),
        (QList<SyncOutbox::Kind>{SyncOutbox::Kind::yearChange, SyncOutbox::Kind::upload, SyncOutbox::Kind::upload}));

    // Back online, the next sync sends it all, from the cards' files.
    network->failAll = false;
    network->clear();
    logs.clear();
    QVERIFY(pullAll(*alice, 2));
    QTRY_VERIFY_WITH_TIMEOUT(alice->sync->pendingChanges().isEmpty(), 10000);
    QTRY_VERIFY(alice->sync->isIdle());
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Successfully updated shared timeline and cards in Supabase")));
    QCOMPARE(GatewayTest::run(alice->gateway->getSharedTimeline(year->id))->year, 2023);
    const std::optional<SyncCard> row = backendCard(*alice, year->id, edited.id);
    QVERIFY(row);
    QCOMPARE(row->notes, std::optional<QString>(QStringLiteral("second")));
    QCOMPARE(row->timestamp.date().year(), 2023);
    QCOMPARE(backendCards(*alice, year->id).size(), 2);
    QVERIFY(backendCards(*alice, dropped->id).isEmpty());
}

void SharedYearSyncTest::batchAsksForTheSharedRowOncePerYear()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto network = std::make_shared<GatewayTest::RecordingNetwork>();
    auto alice = makePeer({.debounce = std::chrono::hours(1), .network = network});
    QVERIFY(alice);
    const std::optional<FileTimeline> first = newYear(*alice, QStringLiteral("One"));
    const std::optional<FileTimeline> second = newYear(*alice, QStringLiteral("Two"));
    QVERIFY(first && second);
    GatewayTest::run(alice->gateway->createSharedTimeline(*first));
    for (int week = 1; week <= 3; ++week) {
        QVERIFY(saveCard(*alice->store, card(utc(2024, 7, 3).addDays(7 * week), QStringLiteral("one")), *first));
        QVERIFY(saveCard(*alice->store, card(utc(2024, 7, 3).addDays(7 * week), QStringLiteral("two")), *second));
    }
    network->clear();
    QVERIFY(GatewayTest::run(alice->sync->flushPendingUploads(std::chrono::seconds(10))));
    // One lookup per year; the cards of the year that is not shared are dropped.
    QCOMPARE(network->count(QStringLiteral("/rest/v1/shared_timelines")), 2);
    QCOMPARE(network->count(QStringLiteral("/rest/v1/sync_cards")), 3);
    QCOMPARE(alice->sync->pendingSyncCount(), 0);
    QCOMPARE(backendCards(*alice, first->id).size(), 3);
}

void SharedYearSyncTest::batchSendsEachCardAsLastSaved()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto network = std::make_shared<GatewayTest::RecordingNetwork>();
    auto alice = makePeer({.debounce = std::chrono::milliseconds(200), .network = network});
    QVERIFY(alice);
    const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Batch"));
    QVERIFY(year);
    GatewayTest::run(alice->gateway->createSharedTimeline(*year));
    // One batch of four cards, each file read while the one before goes up. The
    // first upload is held until the second card has been saved again.
    FirstUploadHeld upload(*network);
    QList<CardFileContent> cards;
    for (int week = 1; week <= 4; ++week) {
        cards.append(card(utc(2024, 7, 3).addDays(7 * week), QStringLiteral("week %1").arg(week)));
        QVERIFY(saveCard(*alice->store, cards.last(), *year));
    }
    QTRY_VERIFY_WITH_TIMEOUT(upload.isHeld(), 10000);
    cards[1].notes = QStringLiteral("saved again");
    QVERIFY(saveCard(*alice->store, cards[1], *year));
    upload.release();
    QVERIFY(GatewayTest::run(alice->sync->flushPendingUploads(std::chrono::seconds(10))));
    QCOMPARE(alice->sync->pendingSyncCount(), 0);
    for (const CardFileContent &sent : std::as_const(cards)) {
        const std::optional<SyncCard> row = backendCard(*alice, year->id, sent.id);
        QVERIFY(row);
        QCOMPARE(row->notes, sent.notes);
    }
}

void SharedYearSyncTest::cardRowsComeInPages()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto network = std::make_shared<GatewayTest::RecordingNetwork>();
    auto alice = makePeer();
    // Pages sized for rows of about 100 kB, answers of at most 250 kB.
    PeerOptions options;
    options.network = network;
    options.cardPaging = {.firstRows = 4, .maxRows = 3, .targetBytes = 120 * 1024, .answerLimit = 250 * 1024};
    auto bob = makePeer(options);
    QVERIFY(alice && bob);
    const std::optional<FileTimeline> paged = newYear(*alice, QStringLiteral("Paged"));
    const std::optional<FileTimeline> huge = newYear(*alice, QStringLiteral("Huge"));
    QVERIFY(paged && huge);
    QVERIFY(shareAndJoin(*alice, *paged, *bob));
    QVERIFY(shareAndJoin(*alice, *huge, *bob));
    const QUuid aliceId = alice->gateway->currentUser().id;
    const auto picture = [](int kilobytes) {
        return QString::fromLatin1((QByteArray("\xFF\xD8\xFF\xE0") + QByteArray(kilobytes * 768, 'p')).toBase64());
    };
    QJsonArray rows;
    QSet<QUuid> ids;
    for (int week = 1; week <= 7; ++week) {
        const QUuid id = QUuid::createUuid();
        ids.insert(id);
        const QString date = utc(2024, 1, 3).addDays(7 * week).toString(Qt::ISODate);
        rows.append(rawRow(id, paged->id, aliceId, date, picture(100)));
    }
    QVERIFY(insertRawCards(aliceId, rows));
    // One row larger than any answer taken.
    QVERIFY(insertRawCards(aliceId,
                           QJsonArray{rawRow(QUuid::createUuid(), huge->id, aliceId,
                                             QStringLiteral("2024-02-07T12:00:00Z"), picture(300))}));

    LogCapture logs;
    QVERIFY(!manualSync(*bob));
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error downloading cards for timeline Huge: The sharing service's "
                                         "answer is too large.")));
    const FileTimeline local = *yearWithId(*bob->store, paged->id);
    QSet<QUuid> saved;
    for (const QString &name : QDir(local.path).entryList({QStringLiteral("*.week")}, QDir::Files))
        saved.insert(StoreCoding::readCardFile(local.path + QLatin1Char('/') + name)->id);
    QCOMPARE(saved, ids);
    QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Downloaded 7 cards for timeline: Paged")));

    // Pages of the year's rows in the order of their ids, each after the last
    // id of the one before: four rows made too large an answer, then two, then
    // one a page as the rows' size showed; the last page came back empty.
    QStringList limits;
    int after = 0;
    for (const GatewayTest::RecordingNetwork::Request &request : std::as_const(network->requests)) {
        const QString query = QUrl::fromPercentEncoding(request.query().toLatin1());
        if (!request.path().endsWith(QLatin1String("/sync_cards"))
            || !query.contains(QStringLiteral("timeline_id=eq.") + paged->id.toString(QUuid::WithoutBraces)))
            continue;
        QVERIFY2(query.contains(QStringLiteral("order=id.asc")), qPrintable(query));
        limits.append(query.section(QStringLiteral("limit="), 1).section(QLatin1Char('&'), 0, 0));
        after += query.contains(QStringLiteral("id=gt."));
    }
    QCOMPARE(limits, (QStringList{"4", "2", "1", "1", "1", "1", "1", "1"}));
    QCOMPARE(after, 6);
}

void SharedYearSyncTest::signingOutStopsARound()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto network = std::make_shared<GatewayTest::RecordingNetwork>();
    QString email;
    auto alice = makeAccount(&email, {.debounce = std::chrono::hours(1), .network = network});
    QVERIFY(alice);
    const std::optional<FileTimeline> first = newYear(*alice, QStringLiteral("First"));
    const std::optional<FileTimeline> second = newYear(*alice, QStringLiteral("Second"));
    QVERIFY(first && second);
    GatewayTest::run(alice->gateway->createSharedTimeline(*first));
    GatewayTest::run(alice->gateway->createSharedTimeline(*second));
    const CardFileContent one = card(utc(2024, 3, 6), QStringLiteral("first year's"));
    const CardFileContent two = card(utc(2024, 3, 6), QStringLiteral("second year's"));
    QVERIFY(saveCard(*alice->store, one, *first));
    QVERIFY(saveCard(*alice->store, two, *second));

    // Alice signs out while the round's first upload is on its way.
    FirstUploadHeld upload(*network);
    QSignalSpy ended(alice->sync.get(), &SharedYearSync::remoteWorkFinished);
    alice->sync->performBatchSync();
    QTRY_VERIFY_WITH_TIMEOUT(upload.isHeld(), 10000);
    GatewayTest::run(alice->gateway->signOut());
    QVERIFY(!alice->gateway->isAuthenticated());
    const qsizetype signedOut = network->made();
    upload.release();
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 10000);

    // The round went no further: nothing more was asked of the tables, and the
    // second year's change waits in the outbox.
    for (qsizetype i = signedOut; i < network->made(); ++i)
        QVERIFY2(!network->requests.at(i).path().startsWith(QStringLiteral("/rest/v1/")),
                 qPrintable(network->requests.at(i).path()));
    QVERIFY(isPending(*alice, two.id));

    // Signed in again, the next sync sends it.
    network->setBeforeSending({});
    GatewayTest::run(alice->gateway->signIn(email, GatewayTest::kPassword));
    QVERIFY(manualSync(*alice));
    QVERIFY(GatewayTest::run(alice->sync->flushPendingUploads(std::chrono::seconds(10))));
    QVERIFY(alice->sync->pendingChanges().isEmpty());
    QCOMPARE(backendCard(*alice, second->id, two.id)->notes, two.notes);
    QCOMPARE(backendCard(*alice, first->id, one.id)->notes, one.notes);
}

void SharedYearSyncTest::changesWaitForAnAccountThatCanSendThem()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    QString aliceEmail, bobEmail;
    auto alice = makeAccount(&aliceEmail);
    auto bob = makeAccount(&bobEmail, {.debounce = std::chrono::hours(1)});
    QVERIFY(alice && bob);
    const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Ours"));
    QVERIFY(year);
    QVERIFY(shareAndJoin(*alice, *year, *bob));
    QVERIFY(pullAll(*bob, 1));
    const FileTimeline pulled = *yearWithId(*bob->store, year->id);
    const QUuid aliceId = alice->gateway->currentUser().id;
    const QUuid bobId = bob->gateway->currentUser().id;

    // On Bob's computer: a change Bob made and did not send before signing
    // out, and one made while nobody was signed in.
    const CardFileContent bobs = card(utc(2024, 4, 3), QStringLiteral("Bob's"));
    QVERIFY(saveCard(*bob->store, bobs, pulled));
    GatewayTest::run(bob->gateway->signOut());
    const CardFileContent nobodys = card(utc(2024, 4, 10), QStringLiteral("made signed out"));
    QVERIFY(saveCard(*bob->store, nobodys, pulled));

    // Carol, who is not a member of the year, signs in there and changes a
    // card of it too. Her syncs, also after a restart, send nothing and drop
    // nothing: a year she has never found shared tells her nothing.
    GatewayTest::run(bob->gateway->signUp(randomEmail(), GatewayTest::kPassword));
    QVERIFY(bob->gateway->isAuthenticated());
    const CardFileContent carols = card(utc(2024, 4, 17), QStringLiteral("Carol's"));
    QVERIFY(saveCard(*bob->store, carols, pulled));
    QVERIFY(manualSync(*bob));
    QVERIFY(GatewayTest::run(bob->sync->flushPendingUploads(std::chrono::seconds(10))));
    restart(*bob);
    QVERIFY(GatewayTest::run(bob->sync->flushPendingUploads(std::chrono::seconds(10))));
    for (const CardFileContent &kept : {bobs, nobodys, carols}) {
        QVERIFY(isPending(*bob, kept.id));
        QVERIFY(!backendCard(*alice, year->id, kept.id));
    }

    // Alice, another member, signs in there: Bob's change waits for Bob; the
    // one made signed out and Carol's go with her.
    GatewayTest::run(bob->gateway->signOut());
    GatewayTest::run(bob->gateway->signIn(aliceEmail, GatewayTest::kPassword));
    QVERIFY(manualSync(*bob));
    QVERIFY(GatewayTest::run(bob->sync->flushPendingUploads(std::chrono::seconds(10))));
    QVERIFY(isPending(*bob, bobs.id));
    QVERIFY(!backendCard(*alice, year->id, bobs.id));
    for (const CardFileContent &sent : {nobodys, carols}) {
        QVERIFY(!isPending(*bob, sent.id));
        const std::optional<SyncCard> row = backendCard(*alice, year->id, sent.id);
        QVERIFY(row);
        QCOMPARE(row->notes, sent.notes);
        QCOMPARE(row->lastModifiedBy, aliceId);
    }

    // Bob again: his goes up, under his name.
    GatewayTest::run(bob->gateway->signOut());
    GatewayTest::run(bob->gateway->signIn(bobEmail, GatewayTest::kPassword));
    QVERIFY(manualSync(*bob));
    QVERIFY(GatewayTest::run(bob->sync->flushPendingUploads(std::chrono::seconds(10))));
    QVERIFY(bob->sync->pendingChanges().isEmpty());
    const std::optional<SyncCard> row = backendCard(*alice, year->id, bobs.id);
    QVERIFY(row);
    QCOMPARE(row->notes, bobs.notes);
    QCOMPARE(row->lastModifiedBy, bobId);
}

void SharedYearSyncTest::unreadableCardFileWaitsForTheNextSync()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto alice = makePeer({.debounce = std::chrono::hours(1)});
    QVERIFY(alice);
    const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Unreadable"));
    QVERIFY(year);
    GatewayTest::run(alice->gateway->createSharedTimeline(*year));
    const CardFileContent memory = card(utc(2024, 3, 6), QStringLiteral("kept"));
    QVERIFY(saveCard(*alice->store, memory, *year));

    // The card's file cannot be opened for a while (a link that leads to
    // itself), while its year's folder lists.
    const QString path = year->path + QStringLiteral("/2024_10.week");
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();
    QVERIFY(QFile::remove(path));
    QCOMPARE(::symlink("2024_10.week", QFile::encodeName(path).constData()), 0);
    LogCapture logs;
    QVERIFY(GatewayTest::run(alice->sync->flushPendingUploads(std::chrono::seconds(10))));
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error syncing card %1 to Supabase: its card file cannot be read")
                              .arg(idText(memory.id))));
    QVERIFY(isPending(*alice, memory.id));
    QVERIFY(!backendCard(*alice, year->id, memory.id));

    // Readable again: the next sync sends it.
    QVERIFY(QFile::remove(path));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();
    QVERIFY(GatewayTest::run(alice->sync->flushPendingUploads(std::chrono::seconds(10))));
    QVERIFY(alice->sync->pendingChanges().isEmpty());
    QCOMPARE(backendCard(*alice, year->id, memory.id)->notes, memory.notes);
}

// A backend whose card rows go on for ever (a full page after every page)
// cannot keep a pull going: the year stops at the bound, fails with a line and
// saves nothing past it, and the sync completes with false.
void SharedYearSyncTest::endlessCardRowsEndTheYear_data()
{
    QTest::addColumn<bool>("rowsLeftOut");
    QTest::newRow("cards") << false;
    QTest::newRow("rows that do not read") << true;
}

void SharedYearSyncTest::endlessCardRowsEndTheYear()
{
    QFETCH(bool, rowsLeftOut);
    PLENWICK_REQUIRE_BACKEND(backend()); // its anon key
    EndlessRowsServer server;
    server.rowsLeftOut = rowsLeftOut;
    auto peer = makePeer({.url = server.url(), .signUp = false});
    QVERIFY(peer);
    GatewayTest::run(peer->gateway->signIn(randomEmail(), QStringLiteral("correct horse 42")));
    QVERIFY(peer->gateway->isAuthenticated());

    LogCapture logs;
    std::optional<bool> result;
    peer->sync->manualSync([&](bool ok) { result = ok; });
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 60000);
    QCOMPARE(*result, false);
    QVERIFY(!peer->store->lastSyncTime().isValid());
    QVERIFY2(logs.hasLine(QStringLiteral("[SupabaseManager] ❌ Stopped fetching cards for timeline %1: more than %2 "
                                         "card rows")
                              .arg(idText(server.yearId))
                              .arg(SharedYearSync::yearRowLimit)),
             qPrintable(logs.lines().mid(0, 40).join('\n')));
    QVERIFY(logs.contains(QStringLiteral("[FSDM] Error downloading cards for timeline Endless: ")));

    // What was saved is of the rows within the bound.
    const std::optional<FileTimeline> year = yearWithId(*peer->store, server.yearId);
    QVERIFY(year);
    const QStringList files = QDir(year->path).entryList({QStringLiteral("*.week")}, QDir::Files);
    QVERIFY(rowsLeftOut ? files.isEmpty() : !files.isEmpty());
    for (const QString &name : files) {
        const std::optional<CardFileContent> saved = StoreCoding::readCardFile(year->path + QLatin1Char('/') + name);
        QVERIFY(saved);
        const qsizetype row = server.sent.indexOf(saved->id);
        QVERIFY2(row >= 0 && row < SharedYearSync::yearRowLimit, qPrintable(name));
    }
    QTRY_VERIFY(peer->sync->isIdle());
}

void SharedYearSyncTest::aSaveSurvivesTheProcessDyingRightAfterIt_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<bool>("yearChange"); // the year moved to 2023 instead of an edit
    for (int delay : {0, 1, 5, 10, 30, 100})
        QTest::addRow("killed %d ms after the save", delay) << delay << false;
    QTest::addRow("killed right after a year change") << 0 << true;
}

void SharedYearSyncTest::aSaveSurvivesTheProcessDyingRightAfterIt()
{
    QFETCH(int, delayMs);
    QFETCH(bool, yearChange);
    PLENWICK_REQUIRE_BACKEND(backend());
    QString email;
    auto alice = makeAccount(&email);
    QVERIFY(alice);
    const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Kept"));
    QVERIFY(year);
    GatewayTest::run(alice->gateway->createSharedTimeline(*year));
    const CardFileContent memory = card(utc(2024, 3, 6), QStringLiteral("before"));
    QVERIFY(saveCard(*alice->store, memory, *year));
    QVERIFY(GatewayTest::run(alice->sync->flushPendingUploads(std::chrono::seconds(10))));
    QCOMPARE(backendCard(*alice, year->id, memory.id)->notes, memory.notes);
    const QString root = alice->root();
    closeProgram(*alice);

    // The program edits the card and is killed right after the store has
    // confirmed the save.
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--save-then-die"), root, alice->outboxPath(), email, idText(year->id),
                   idText(memory.id), yearChange ? QStringLiteral("year:2023") : QStringLiteral("after"),
                   QString::number(delayMs)});
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitStatus(), QProcess::CrashExit);
    QCOMPARE(program.exitCode(), int(SIGKILL));

    // Started again, it sends the edit.
    restart(*alice, root);
    QVERIFY(manualSync(*alice));
    QVERIFY(GatewayTest::run(alice->sync->flushPendingUploads(std::chrono::seconds(10))));
    if (yearChange) {
        QCOMPARE(GatewayTest::run(alice->gateway->getSharedTimeline(year->id))->year, 2023);
        QCOMPARE(backendCard(*alice, year->id, memory.id)->timestamp.date().year(), 2023);
    } else {
        QCOMPARE(backendCard(*alice, year->id, memory.id)->notes, QStringLiteral("after"));
    }
    QVERIFY(alice->sync->pendingChanges().isEmpty());
}

void SharedYearSyncTest::changesToYearsNeverSharedAreNotKept()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto network = std::make_shared<GatewayTest::RecordingNetwork>();
    QString email;
    auto alice = makeAccount(&email, {.debounce = std::chrono::hours(1), .network = network});
    QVERIFY(alice);
    const std::optional<FileTimeline> local = newYear(*alice, QStringLiteral("Only here"));
    QVERIFY(local);

    // Changed while nobody is signed in: kept until someone can look.
    GatewayTest::run(alice->gateway->signOut());
    const CardFileContent memory = card(utc(2024, 3, 6), QStringLiteral("never shared"));
    QVERIFY(saveCard(*alice->store, memory, *local));
    QVERIFY(GatewayTest::run(alice->sync->flushPendingUploads(std::chrono::seconds(10))));
    QVERIFY(isPending(*alice, memory.id));

    // One look by a signed-in account that finds the year not shared, with no
    // account here ever having found it shared, ends it.
    GatewayTest::run(alice->gateway->signIn(email, GatewayTest::kPassword));
    QVERIFY(GatewayTest::run(alice->sync->flushPendingUploads(std::chrono::seconds(10))));
    QVERIFY(alice->sync->pendingChanges().isEmpty());
    network->clear();
    QVERIFY(GatewayTest::run(alice->sync->flushPendingUploads(std::chrono::seconds(10))));
    QCOMPARE(network->count(QStringLiteral("/shared_timelines")), 0);
}

void SharedYearSyncTest::anotherAccountMidRoundStopsIt()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto network = std::make_shared<GatewayTest::RecordingNetwork>();
    QString email;
    auto alice = makeAccount(&email, {.debounce = std::chrono::hours(1), .network = network});
    QVERIFY(alice);
    const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Ours"));
    QVERIFY(year);
    GatewayTest::run(alice->gateway->createSharedTimeline(*year));
    const CardFileContent one = card(utc(2024, 3, 6), QStringLiteral("first"));
    const CardFileContent two = card(utc(2024, 3, 13), QStringLiteral("second"));
    QVERIFY(saveCard(*alice->store, one, *year));
    QVERIFY(saveCard(*alice->store, two, *year));

    // Another account signs in while the first upload is on its way; the
    // second card's year has been looked up already, so only the round's own
    // check of its session stops it.
    LogCapture logs;
    FirstUploadHeld upload(*network);
    QSignalSpy ended(alice->sync.get(), &SharedYearSync::remoteWorkFinished);
    alice->sync->performBatchSync();
    QTRY_VERIFY_WITH_TIMEOUT(upload.isHeld(), 10000);
    GatewayTest::run(alice->gateway->signUp(randomEmail(), GatewayTest::kPassword));
    QVERIFY(alice->gateway->isAuthenticated());
    upload.release();
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 10000);
    QVERIFY2(logs.hasLine(QStringLiteral("[FSDM] The session ended, keeping 1 changes for the next sync")),
             qPrintable(logs.lines().join('\n')));
    QVERIFY(isPending(*alice, two.id));
    QVERIFY(!backendCard(*alice, year->id, two.id));
}

void SharedYearSyncTest::pullCutShortBySignOutFails()
{
    PLENWICK_REQUIRE_BACKEND(backend());
    auto network = std::make_shared<GatewayTest::RecordingNetwork>();
    auto alice = makePeer();
    PeerOptions options;
    options.network = network;
    options.cardPaging = {.firstRows = 2, .maxRows = 2, .targetBytes = 1024, .answerLimit = 1024 * 1024};
    QString email;
    auto bob = makeAccount(&email, options);
    QVERIFY(alice && bob);
    const std::optional<FileTimeline> year = newYear(*alice, QStringLiteral("Thirteen"));
    QVERIFY(year);
    QVERIFY(shareAndJoin(*alice, *year, *bob));
    const QUuid aliceId = alice->gateway->currentUser().id;
    QJsonArray rows;
    for (int week = 1; week <= 13; ++week)
        rows.append(
            rawRow(QUuid::createUuid(), year->id, aliceId, utc(2024, 1, 3).addDays(7 * week).toString(Qt::ISODate)));
    QVERIFY(insertRawCards(aliceId, rows));

    for (const bool anotherSignsIn : {false, true}) {
        // Bob signs out (or another account signs in) while the first page of
        // the year's rows is on its way.
        LogCapture logs;
        FirstUploadHeld page(*network);
        std::optional<bool> result;
        bob->sync->manualSync([&](bool ok) { result = ok; });
        QTRY_VERIFY_WITH_TIMEOUT(page.isHeld(), 10000);
        if (anotherSignsIn)
            GatewayTest::run(bob->gateway->signUp(randomEmail(), GatewayTest::kPassword));
        else
            GatewayTest::run(bob->gateway->signOut());
        const qsizetype changed = network->made();
        page.release();
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000);
        QTRY_VERIFY(bob->sync->isIdle());

        // No page went out after that, the year failed with its line, and
        // Sync Now reports it.
        QVERIFY(!*result);
        for (qsizetype i = changed; i < network->made(); ++i)
            QVERIFY2(!network->requests.at(i).path().endsWith(QStringLiteral("/sync_cards")),
                     qPrintable(network->requests.at(i).query()));
        QVERIFY2(
            logs.contains(
                QStringLiteral("❌ Stopped fetching cards for timeline %1: the session ended").arg(idText(year->id))),
            qPrintable(logs.lines().join('\n')));
        QVERIFY(logs.contains(QStringLiteral("[FSDM] Error ")));
        QVERIFY(!bob->store->lastSyncTime().isValid());
        GatewayTest::run(bob->gateway->signOut());
        GatewayTest::run(bob->gateway->signIn(email, GatewayTest::kPassword));
    }

    // Bob again: the whole year comes.
    QVERIFY(pullAll(*bob, 1));
    const std::optional<FileTimeline> pulled = yearWithId(*bob->store, year->id);
    QVERIFY(pulled);
    QCOMPARE(QDir(pulled->path).entryList({QStringLiteral("*.week")}, QDir::Files).size(), 13);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "--save-then-die") {
        PlenwickTest::pinEnvironment();
        return saveThenDie(app.arguments().mid(1));
    }
    SharedYearSyncTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_shared_year_sync.moc"
