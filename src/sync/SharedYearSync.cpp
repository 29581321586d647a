#include "SharedYearSync.h"

#include "ByteRun.h"
#include "FileSystemDataManager.h"
#include "Handoff.h"
#include "LetGoOnPool.h"
#include "NextEmission.h"
#include "StoreResult.h"
#include "SupabaseError.h"
#include "SupabaseManager.h"
#include "SyncLog.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QSet>
#include <array>
#include <coroutine>
#include <exception>

namespace {

const QString kPrefix = QStringLiteral("[FSDM] ");

void log(const QString &text)
{
    qCInfo(lcSync).noquote() << kPrefix + text;
}

QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// The error's own description; never a server's details or a URL.
QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SupabaseError &e) {
        return e.description();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

using CardRead = FileSystemDataManager::CardRead;

// The newest file of the card an upload sends, read by the store.
StoreResult<CardRead> readNewestCard(FileSystemDataManager *store, const FileTimeline &year,
                                     const SyncOutbox::Entry &entry)
{
    return StoreResult<CardRead>([&](auto done) { store->readCard(year, entry.fileName, entry.cardId, done); });
}

// The first bytes of the picture formats a card may hold.
bool looksLikePicture(const QByteArray &bytes)
{
    return bytes.startsWith("\xFF\xD8\xFF") || bytes.startsWith("\x89PNG\r\n\x1A\n");
}

// Bit 1: a base64 character other than '='.
constexpr std::array<unsigned char, 256> kBase64Digits = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[size_t(c)] =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    return table;
}();

// The length of the leading run of base64 digits.
qsizetype base64DigitRun(const QByteArray &text)
{
    return qsizetype(leadingByteRun(text.constData(), size_t(text.size()), kBase64Digits));
}

// Why a picture's text cannot be a card's picture, or nothing when it can be:
// strict base64 (as QByteArray::fromBase64Encoding with
// AbortOnBase64DecodingErrors reads it) of JPEG or PNG bytes. Only the first
// bytes are decoded; the rest is checked, not decoded.
std::optional<QString> pictureProblem(const QByteArray &text)
{
    constexpr qsizetype kHead = 16; // 12 bytes, more than any signature checked
    const auto notBase64 = [] { return QStringLiteral("its picture is not base64 text"); };
    QByteArray head;
    if (text.size() <= 2 * kHead) {
        const QByteArray::FromBase64Result decoded =
            QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return notBase64();
        head = *decoded;
    } else {
        // Digits all through, but for one or two '=' that pad the text to a
        // multiple of four.
        const qsizetype digits = base64DigitRun(text);
        const qsizetype rest = text.size() - digits;
        if (rest > 2 || (rest > 0 && (text.size() % 4 != 0 || !text.endsWith(QByteArray(rest, '=')))))
            return notBase64();
        head = QByteArray::fromBase64(text.first(kHead));
    }
    if (!looksLikePicture(head))
        return QStringLiteral("its picture is not a JPEG or PNG picture");
    return std::nullopt;
}

// A row as a card to save, or the reason it is skipped.
struct DownloadedCard
{
    CardFileContent card;
    QString skipReason; // empty: save it
};

// Runs on the pool: checks what the row brings before it can reach a card file.
QList<DownloadedCard> cardsFromRows(const QList<SyncCard> &rows)
{
    QList<DownloadedCard> result;
    result.reserve(rows.size());
    for (const SyncCard &row : rows) {
        DownloadedCard entry{CardFileContent{row.id, row.timestamp, row.notes, row.imageData}, {}};
        if (row.id.isNull()) {
            entry.skipReason = QStringLiteral("it has no id");
        } else if (!row.timestamp.isValid() || row.timestamp.date().year() < 1 || row.timestamp.date().year() > 9999) {
            entry.skipReason = QStringLiteral("its date is out of range");
        } else if (row.imageData) {
            if (std::optional<QString> problem = pictureProblem(*row.imageData))
                entry.skipReason = *problem;
        }
        result.append(std::move(entry));
    }
    return result;
}

// No connection, or no session: the rest of a round would fail the same way.
bool stopsSending(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SupabaseError &e) {
        return e.errorCase() == SupabaseError::Case::network || e.errorCase() == SupabaseError::Case::notAuthenticated;
    } catch (...) {
    }
    return false;
}

// What one request to the backend failed with; empty when it succeeded.
struct Outcome
{
    std::exception_ptr failure;
};

QCoro::Task<Outcome> outcomeOf(QCoro::Task<void> request)
{
    try {
        co_await std::move(request);
    } catch (...) {
        co_return Outcome{std::current_exception()};
    }
    co_return Outcome{};
}

QCoro::Task<bool> stopPaging()
{
    co_return false;
}

} // namespace

struct SharedYearSync::PullRun
{
    int outstanding = 1; // the years still running, and the list being processed
    bool ok = true;
    std::function<void(bool)> completion;
    // The pull fetches as the user signed in when it began, while that session lasts.
    QUuid user;
    quint64 session = 0;
};

struct SharedYearSync::YearPull
{
    FileTimeline timeline;
    bool newYear = false;
    QSet<QUuid> present;
    qsizetype received = 0;
    bool failed = false;
};

SharedYearSync::SharedYearSync(FileSystemDataManager *store, SupabaseManager *gateway, QObject *parent)
    : SharedYearSync(store, gateway, Options{}, parent)
{
}

SharedYearSync::SharedYearSync(FileSystemDataManager *store, SupabaseManager *gateway, Options options, QObject *parent)
    : QObject(parent), m_store(store), m_gateway(gateway), m_options(std::move(options))
{
    // Without a backend nothing can ever be sent: nothing is recorded.
    const bool sharing = gateway && gateway->isConfigured();
    const QString outboxPath = m_options.outboxPath.isEmpty() ? SyncOutbox::defaultPath() : m_options.outboxPath;
    m_outbox = std::make_unique<SyncOutbox>(sharing ? outboxPath : QString());
    if (gateway) {
        const auto sessionChanged = [this] {
            ++m_session;
            m_outbox->setChangeAccount(changeAccount());
        };
        connect(gateway, &SupabaseManager::isAuthenticatedChanged, this, sessionChanged);
        connect(gateway, &SupabaseManager::currentUserChanged, this, sessionChanged);
        m_outbox->setChangeAccount(changeAccount());
    }
    m_syncDebounceTimer = new QTimer(this);
    m_syncDebounceTimer->setSingleShot(true);
    connect(m_syncDebounceTimer, &QTimer::timeout, this, &SharedYearSync::performBatchSync);
    if (!store)
        return;
    connect(store, &FileSystemDataManager::timelinesLoaded, this, &SharedYearSync::onTimelinesLoaded);
    connect(store, &FileSystemDataManager::cardSaved, this, &SharedYearSync::scheduleCardSync);
    connect(store, &FileSystemDataManager::cardDeleted, this, &SharedYearSync::deleteRemoteCard);
    connect(store, &FileSystemDataManager::timelineYearChanged, this, &SharedYearSync::syncYearChange);
    if (sharing) {
        // A card file changed is in the outbox on disk before the change is
        // made, so that it is sent also when the process ends before cardSaved
        // (or cardDeleted) has come.
        store->setBeforeCardFileChange(
            [outbox = m_outbox.get()](const FileSystemDataManager::CardFileChange &change) -> std::function<void()> {
                SyncOutbox::Entry entry;
                entry.kind = change.kind == FileSystemDataManager::CardFileChange::Kind::saved
                    ? SyncOutbox::Kind::upload
                    : SyncOutbox::Kind::deletion;
                entry.timelineId = change.timeline.id;
                entry.cardId = change.cardId;
                entry.fileName = change.fileName;
                const SyncOutbox::Recorded recorded = outbox->recordNow(std::move(entry));
                return [outbox, recorded] { outbox->undo(recorded); };
            });
    }
}

SharedYearSync::~SharedYearSync()
{
    *m_alive = false;
    // Waits for a record being made on the store's worker.
    if (m_store)
        m_store->setBeforeCardFileChange({});
}

bool SharedYearSync::maySend(const SyncOutbox::Entry &entry, const QUuid &user) const
{
    if (entry.account.isNull() || entry.account == user)
        return true;
    return m_outbox->hasSeenShared(entry.timelineId, user) && !m_outbox->hasSeenShared(entry.timelineId, entry.account);
}

QUuid SharedYearSync::changeAccount() const
{
    return m_gateway && m_gateway->isAuthenticated() ? m_gateway->currentUser().id : QUuid();
}

QDateTime SharedYearSync::now() const
{
    return m_options.clock.now();
}

bool SharedYearSync::isIdle() const
{
    return !m_syncDebounceTimer->isActive() && m_jobs.empty() && !m_jobRunning && m_pullsRunning == 0;
}

std::optional<FileTimeline> SharedYearSync::localTimeline(const QUuid &id) const
{
    if (!m_store)
        return std::nullopt;
    for (const FileTimeline &timeline : m_store->timelines()) {
        if (timeline.id == id)
            return timeline;
    }
    return std::nullopt;
}

bool SharedYearSync::isDeletedHere(const QUuid &timelineId, const QUuid &cardId) const
{
    return m_outbox->hasDeletion(timelineId, cardId) || m_deletedWhilePulling.contains({timelineId, cardId});
}

// MARK: - The pull

void SharedYearSync::onTimelinesLoaded()
{
    syncWithSharedTimelines();
}

void SharedYearSync::syncWithSharedTimelines()
{
    if (m_launchPullDone)
        return;
    if (!m_gateway || !m_gateway->isAuthenticated()) {
        log(QStringLiteral("Not authenticated, skipping shared timeline sync"));
        // A stored session still being restored: the launch pull follows when
        // the restore ends signed in.
        if (m_gateway && m_gateway->isRestoringSession() && !m_waitingForRestore) {
            m_waitingForRestore = true;
            connect(m_gateway, &SupabaseManager::sessionRestoreFinished, this,
                    &SharedYearSync::onSessionRestoreFinished, Qt::SingleShotConnection);
        }
        return;
    }
    m_launchPullDone = true;
    log(QStringLiteral("Starting sync with shared timelines..."));
    pull(false, {});
}

void SharedYearSync::onSessionRestoreFinished()
{
    m_waitingForRestore = false;
    if (m_launchPullDone || !m_gateway || !m_gateway->isAuthenticated())
        return;
    m_launchPullDone = true;
    log(QStringLiteral("Starting sync with shared timelines..."));
    pull(false, {});
}

void SharedYearSync::manualSync(std::function<void(bool)> completion)
{
    if (!m_gateway || !m_gateway->isAuthenticated()) {
        log(QStringLiteral("Not authenticated, cannot sync shared timelines"));
        QMetaObject::invokeMethod(
            this,
            [completion] {
                if (completion)
                    completion(false);
            },
            Qt::QueuedConnection);
        return;
    }
    log(QStringLiteral("Manually syncing with shared timelines..."));
    pull(true, std::move(completion));
}

QCoro::Task<void> SharedYearSync::pull(bool manual, std::function<void(bool)> completion)
{
    const std::shared_ptr<bool> alive = m_alive;
    QPointer<SupabaseManager> gateway = m_gateway;
    const QUuid user = gateway ? gateway->currentUser().id : QUuid();
    const quint64 session = m_session;
    ++m_pullsRunning;
    // Every sync also sends again what has not reached the backend yet.
    retryPendingChanges();
    std::optional<QList<SharedTimeline>> rows;
    std::exception_ptr error;
    try {
        if (!gateway)
            throw SupabaseError(SupabaseError::Case::notAuthenticated);
        rows = co_await gateway->fetchSharedTimelines();
    } catch (...) {
        error = std::current_exception();
    }
    if (!*alive)
        co_return;
    --m_pullsRunning;
    if (!rows) {
        log((manual ? QStringLiteral("Error syncing shared timelines: ")
                    : QStringLiteral("Error fetching shared timelines: "))
            + errorText(error));
        if (completion)
            completion(false);
        emit idleChanged();
        co_return;
    }
    for (const SharedTimeline &row : std::as_const(*rows))
        m_outbox->markSeenShared(row.timelineId, user);
    auto run = std::make_shared<PullRun>();
    run->completion = std::move(completion);
    run->user = user;
    run->session = session;
    m_run = run;
    processSharedTimelines(*rows);
    m_run.reset();
    settle(run, true);
}

void SharedYearSync::settle(const std::shared_ptr<PullRun> &run, bool ok)
{
    if (!ok)
        run->ok = false;
    if (--run->outstanding > 0)
        return;
    if (!run->ok)
        log(QStringLiteral("Sync with shared timelines did not complete; the last sync time is left as it was"));
    else if (m_store)
        m_store->recordSyncTime(now());
    if (run->completion)
        run->completion(run->ok);
    emit idleChanged();
}

void SharedYearSync::beginYear(const std::shared_ptr<PullRun> &run)
{
    ++m_pullsRunning;
    if (run)
        ++run->outstanding;
}

void SharedYearSync::endYear(const std::shared_ptr<PullRun> &run, const QUuid &timelineId, bool ok)
{
    if (--m_pullsRunning == 0)
        m_deletedWhilePulling.clear();
    emit timelinePullFinished(timelineId);
    emit idleChanged();
    if (run)
        settle(run, ok);
}

void SharedYearSync::processSharedTimelines(const QList<SharedTimeline> &timelines)
{
    log(QStringLiteral("Processing %1 shared timelines").arg(timelines.size()));
    if (!m_store)
        return;
    for (const SharedTimeline &shared : timelines) {
        const std::optional<FileTimeline> local = localTimeline(shared.timelineId);
        if (local || m_creating.contains(shared.timelineId)) {
            log(QStringLiteral("Timeline %1 already exists locally").arg(shared.name));
            // A year still being made by an earlier pull gets its cards from that pull.
            if (local)
                syncCardsForExistingTimeline(*local);
        } else {
            log(QStringLiteral("Creating local timeline for shared timeline: ") + shared.name);
            createLocalTimeline(shared);
        }
    }
}

void SharedYearSync::createLocalTimeline(const SharedTimeline &shared)
{
    createYear(m_run, shared);
}

void SharedYearSync::createYear(std::shared_ptr<PullRun> run, SharedTimeline shared)
{
    if (!m_store)
        return;
    if (shared.timelineId.isNull() || shared.year < 1 || shared.year > 9999) {
        // A row no program could have made: left out, now and in every pull.
        log(QStringLiteral("Error creating local timeline from shared: the shared timeline %1 has no valid id or year")
                .arg(shared.name));
        return;
    }
    m_creating.insert(shared.timelineId);
    beginYear(run);
    const QUuid id = shared.timelineId;
    m_store->createTimelineFromShared(
        shared.name, id, int(shared.year),
        [this, alive = m_alive, id, run](std::optional<FileTimeline> timeline, const QString &error) {
            if (!*alive)
                return;
            m_creating.remove(id);
            if (!timeline) {
                log(QStringLiteral("Error creating local timeline from shared: ") + error);
                endYear(run, id, false);
                return;
            }
            log(QStringLiteral("Created local timeline: ") + timeline->name);
            const QSet<QUuid> none; // a named argument: GCC 12 mishandles braced temporaries in coroutine calls
            pullYearCards(run, *timeline, true, none);
        });
}

void SharedYearSync::syncCardsForExistingTimeline(const FileTimeline &timeline)
{
    log(QStringLiteral("Syncing cards for existing timeline: ") + timeline.name);
    pullExistingYear(m_run, timeline);
}

QCoro::Task<void> SharedYearSync::pullExistingYear(std::shared_ptr<PullRun> run, FileTimeline timeline)
{
    const std::shared_ptr<bool> alive = m_alive;
    beginYear(run);
    // The ids of the cards the year holds now. A card being written meanwhile
    // is safe either way: a download never replaces a card file.
    QPointer<FileSystemDataManager> store = m_store;
    if (!store) {
        endYear(run, timeline.id, false);
        co_return;
    }
    const std::optional<QSet<QUuid>> present = co_await StoreResult<std::optional<QSet<QUuid>>>(
        [&](auto done) { store->readTimelineCardIds(timeline, done); });
    if (!*alive)
        co_return;
    if (!present) {
        // Without the list every row would look missing and be written over
        // the year's card files: the year is left out of this pull.
        log(QStringLiteral("Skipping timeline %1 in this sync: its card files cannot be listed").arg(timeline.name));
        endYear(run, timeline.id, false);
        co_return;
    }
    co_await pullYearCards(run, timeline, false, *present);
}

QCoro::Task<void> SharedYearSync::pullYearCards(std::shared_ptr<PullRun> run, FileTimeline timeline, bool newYear,
                                                QSet<QUuid> present)
{
    const std::shared_ptr<bool> alive = m_alive;
    QPointer<SupabaseManager> gateway = m_gateway;
    if (newYear)
        log(QStringLiteral("Downloading cards for timeline: ") + timeline.name);
    auto year = std::make_shared<YearPull>();
    year->timeline = timeline;
    year->newYear = newYear;
    year->present = std::move(present);
    QString error;
    try {
        if (!gateway)
            throw SupabaseError(SupabaseError::Case::notAuthenticated);
        // Each page is saved before the next one is asked for, while the
        // pull's session lasts: a page asked for after it ended would come
        // back empty, as if the year were complete.
        const quint64 session = run ? run->session : m_session;
        const SupabaseManager::CardPageTaker take = [this, alive, year, session](QList<SyncCard> rows) {
            if (!*alive)
                return stopPaging();
            if (m_session != session)
                throw SupabaseError(SupabaseError::Case::notAuthenticated);
            return savePage(year, std::move(rows));
        };
        const QUuid user = run ? run->user : changeAccount();
        co_await gateway->fetchCardPages(timeline.id, take, yearRowLimit,
                                         user.isNull() ? std::nullopt : std::optional<QUuid>(user));
    } catch (...) {
        error = errorText(std::current_exception());
    }
    if (!*alive)
        co_return;
    if (!error.isEmpty()) {
        log((newYear ? QStringLiteral("Error downloading cards for timeline %1: %2")
                     : QStringLiteral("Error syncing cards for existing timeline %1: %2"))
                .arg(timeline.name, error));
        endYear(run, timeline.id, false);
        co_return;
    }
    log((newYear ? QStringLiteral("Downloaded %1 cards for timeline: %2")
                 : QStringLiteral("Synced %1 cards for existing timeline: %2"))
            .arg(QString::number(year->received), timeline.name));
    // Every save of the year has completed: the reload shows them all.
    if (!newYear && m_store && m_store->idOfCurrentlyLoadedCards() == timeline.id) {
        log(QStringLiteral("Refreshing cards in UI for synced timeline"));
        m_store->loadCards(localTimeline(timeline.id).value_or(timeline));
    }
    endYear(run, timeline.id, !year->failed);
}

QCoro::Task<bool> SharedYearSync::savePage(std::shared_ptr<YearPull> year, QList<SyncCard> rows)
{
    const std::shared_ptr<bool> alive = m_alive;
    const FileTimeline timeline = year->timeline;
    if (!m_store) {
        year->failed = true;
        co_return false;
    }
    year->received += rows.size();
    QList<SyncCard> missing;
    for (SyncCard &row : rows) {
        if (year->present.contains(row.id))
            continue;
        if (isDeletedHere(timeline.id, row.id)) {
            log(QStringLiteral("Skipping downloaded card %1: it was deleted here and the sharing service has not "
                               "confirmed the deletion yet")
                    .arg(idText(row.id)));
            continue;
        }
        missing.append(std::move(row));
    }
    letGoOnPool(rows);
    if (missing.isEmpty())
        co_return true;
    // The checks of the pictures read megabytes: they run on the pool. (The
    // work is a named value: GCC mishandles a lambda made inside co_await.)
    auto check = [missing] { return cardsFromRows(missing); };
    QList<DownloadedCard> cards = co_await onPool<QList<DownloadedCard>>(std::move(check));
    letGoOnPool(missing);
    if (!*alive)
        co_return false;
    QPointer<FileSystemDataManager> store = m_store;
    if (!store) {
        year->failed = true;
        co_return false;
    }
    QList<CardFileContent> toSave;
    for (const DownloadedCard &entry : std::as_const(cards)) {
        if (!entry.skipReason.isEmpty())
            log(QStringLiteral("Skipping downloaded card %1: %2").arg(idText(entry.card.id), entry.skipReason));
        else if (!isDeletedHere(timeline.id, entry.card.id))
            toSave.append(entry.card);
    }
    letGoOnPool(cards);
    if (toSave.isEmpty())
        co_return true;

    // The page's cards go to the store in one batch: written side by side, the
    // folder synced once. They came from the backend and are not sent back.
    QList<QPair<QUuid, QUuid>> keys;
    for (const CardFileContent &card : std::as_const(toSave)) {
        keys.append({timeline.id, card.id});
        ++m_downloading[keys.last()];
    }
    const QList<bool> saved =
        co_await StoreResult<QList<bool>>([&](auto done) { store->saveDownloadedCards(toSave, timeline, done); });
    if (!*alive)
        co_return false;
    for (const auto &key : std::as_const(keys)) {
        if (--m_downloading[key] <= 0)
            m_downloading.remove(key);
    }
    QStringList unsaved; // the week files of the cards that were not saved (their names)
    for (qsizetype i = 0; i < toSave.size(); ++i) {
        const QString id = idText(toSave[i].id);
        if (year->newYear)
            log((saved.value(i) ? QStringLiteral("Downloaded and saved card ")
                                : QStringLiteral("Failed to save downloaded card "))
                + id);
        else if (saved.value(i))
            log(QStringLiteral("Synced new card %1 to existing timeline").arg(id));
        if (!saved.value(i) && m_store)
            unsaved.append(m_store->cardFileName(toSave[i].timestamp));
    }
    letGoOnPool(toSave);
    // A card whose week holds another card (or a file that is not a card) is
    // left out by design; one whose week is free could not be written.
    if (!unsaved.isEmpty() && m_store) {
        store = m_store;
        const QList<bool> occupied = co_await StoreResult<QList<bool>>(
            [&](auto done) { store->cardFilesExist(timeline, unsaved, done); });
        if (!*alive)
            co_return false;
        if (occupied.contains(false))
            year->failed = true;
    }
    co_return true;
}

// MARK: - Outbound

void SharedYearSync::scheduleCardSync(const CardFileContent &card, const FileTimeline &timeline)
{
    // A card a pull saved came from the backend: sending it back would put the
    // downloader's name on it and could undo a newer change made elsewhere.
    if (m_downloading.contains({timeline.id, card.id}))
        return;
    if (!m_gateway || !m_gateway->isConfigured())
        return;
    m_outbox->recordUpload(timeline.id, card.id, m_store ? m_store->cardFileName(card.timestamp) : QString(),
                           changeAccount());
    m_syncDebounceTimer->start(m_options.debounce);
}

void SharedYearSync::performBatchSync()
{
    if (m_outbox->uploadCount() == 0 || m_batchWaiting)
        return;
    // The batch takes the recorded cards when it starts: after the remote work before it.
    m_batchWaiting = true;
    enqueue([this]() -> QCoro::Task<void> {
        m_batchWaiting = false;
        const Filter uploads = [](const SyncOutbox::Entry &entry) { return entry.kind == SyncOutbox::Kind::upload; };
        co_await sendPending(uploads);
    });
}

void SharedYearSync::deleteRemoteCard(const CardFileContent &card, const FileTimeline &timeline)
{
    if (!m_gateway || !m_gateway->isConfigured())
        return;
    // Replaces a record of the card waiting for upload, which would bring it back.
    m_outbox->recordDeletion(timeline.id, card.id, changeAccount());
    const QUuid timelineId = timeline.id, cardId = card.id;
    enqueue([this, timelineId, cardId]() -> QCoro::Task<void> {
        const Filter deletion = [timelineId, cardId](const SyncOutbox::Entry &entry) {
            return entry.kind == SyncOutbox::Kind::deletion && entry.timelineId == timelineId
                && entry.cardId == cardId;
        };
        co_await sendPending(deletion);
    });
}

void SharedYearSync::syncYearChange(const FileTimeline &timeline, int newYear, const QList<CardFileContent> &cards)
{
    if (!m_gateway || !m_gateway->isConfigured())
        return;
    const QUuid account = changeAccount();
    m_outbox->recordYearChange(timeline.id, newYear, account);
    // The rewritten cards follow it (replacing records with their old dates).
    for (const CardFileContent &card : cards)
        m_outbox->recordUpload(timeline.id, card.id, m_store ? m_store->cardFileName(card.timestamp) : QString(),
                               account);
    const QUuid timelineId = timeline.id;
    enqueue([this, timelineId]() -> QCoro::Task<void> {
        const Filter ofYear = [timelineId](const SyncOutbox::Entry &entry) {
            return entry.timelineId == timelineId && entry.kind != SyncOutbox::Kind::deletion;
        };
        co_await sendPending(ofYear);
    });
}

void SharedYearSync::retryPendingChanges()
{
    if (m_outbox->isEmpty() || m_retryWaiting)
        return;
    m_retryWaiting = true;
    enqueue([this]() -> QCoro::Task<void> {
        m_retryWaiting = false;
        const Filter all = [](const SyncOutbox::Entry &) { return true; };
        co_await sendPending(all);
    });
}

struct SharedYearSync::Round
{
    QPointer<SupabaseManager> gateway;
    // Sent as the user signed in when the round began, while that session lasts.
    QUuid user;
    quint64 session = 0;
    QList<SyncOutbox::Entry> entries;
    // Each year's shared row is asked for once in a round.
    QHash<QUuid, std::optional<SharedTimeline>> sharedRows;
    QHash<QUuid, QString> lookupErrors;
    QSet<quint64> handled; // later entries sent early (a year change's cards)
};

namespace {

// The line for an entry that could not be sent.
QString sendErrorLine(const SyncOutbox::Entry &entry, const QString &failure)
{
    switch (entry.kind) {
    case SyncOutbox::Kind::upload:
        return QStringLiteral("Error syncing card %1 to Supabase: %2").arg(idText(entry.cardId), failure);
    case SyncOutbox::Kind::deletion:
        return QStringLiteral("Error deleting card from Supabase: ") + failure;
    case SyncOutbox::Kind::yearChange:
        break;
    }
    return QStringLiteral("Error updating Supabase: ") + failure;
}

} // namespace

std::optional<SharedYearSync::Round> SharedYearSync::startRound(const Filter &which)
{
    QList<SyncOutbox::Entry> selected;
    for (const SyncOutbox::Entry &entry : m_outbox->entries()) {
        if (which(entry))
            selected.append(entry);
    }
    if (selected.isEmpty())
        return std::nullopt;
    if (!m_gateway || !m_gateway->isAuthenticated()) {
        log(QStringLiteral("Not authenticated, keeping %1 changes for the next sync").arg(selected.size()));
        return std::nullopt;
    }
    // The round sends as the user signed in now, and only while that session
    // lasts. Another account's changes wait for that account, unless it has
    // never found their year shared and this one has.
    Round round{m_gateway, m_gateway->currentUser().id, m_session, {}, {}, {}, {}};
    for (const SyncOutbox::Entry &entry : std::as_const(selected)) {
        if (maySend(entry, round.user))
            round.entries.append(entry);
    }
    if (round.entries.isEmpty())
        return std::nullopt;
    const auto uploads = std::count_if(round.entries.cbegin(), round.entries.cend(),
                                       [](const SyncOutbox::Entry &e) { return e.kind == SyncOutbox::Kind::upload; });
    if (uploads > 0)
        log(QStringLiteral("Performing batch sync of %1 cards").arg(uploads));
    return round;
}

std::optional<SyncOutbox::Entry> SharedYearSync::nextUpload(const Round &round, qsizetype i,
                                                            std::optional<QUuid> year) const
{
    for (qsizetype j = i + 1; j < round.entries.size(); ++j) {
        const SyncOutbox::Entry &later = round.entries[j];
        if (later.kind == SyncOutbox::Kind::upload && (!year || later.timelineId == *year)
            && !round.handled.contains(later.serial) && m_outbox->isCurrent(later))
            return later;
    }
    return std::nullopt;
}

bool SharedYearSync::sessionEnded(const Round &round, qsizetype from)
{
    if (m_session == round.session)
        return false;
    qsizetype left = 0;
    for (qsizetype j = from; j < round.entries.size(); ++j)
        left += !round.handled.contains(round.entries[j].serial) && m_outbox->isCurrent(round.entries[j]);
    log(QStringLiteral("The session ended, keeping %1 changes for the next sync").arg(left));
    return true;
}

QCoro::Task<void> SharedYearSync::sendPending(Filter which)
{
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<Round> started = startRound(which);
    if (!started)
        co_return;
    Round round = std::move(*started);
    started.reset();
    // A read made ahead that no upload took is not kept past the round.
    const auto dropReadAhead = qScopeGuard([this, alive] {
        if (*alive)
            m_readAhead.reset();
    });
    for (qsizetype i = 0; i < round.entries.size(); ++i) {
        const SyncOutbox::Entry entry = round.entries[i];
        // Sent or replaced by a newer change meanwhile.
        if (round.handled.contains(entry.serial) || !m_outbox->isCurrent(entry))
            continue;
        if (sessionEnded(round, i))
            co_return;
        // A year gone here has nothing left to send (a deletion still goes).
        if (entry.kind != SyncOutbox::Kind::deletion && !localTimeline(entry.timelineId)) {
            m_outbox->remove(entry);
            continue;
        }
        if (!co_await lookUpSharedRow(round, i))
            co_return;
        if (round.lookupErrors.contains(entry.timelineId)) {
            log(sendErrorLine(entry, round.lookupErrors.value(entry.timelineId)));
            continue;
        }
        const std::optional<SharedTimeline> shared = round.sharedRows.value(entry.timelineId);
        if (!shared) {
            // Not shared as this account sees it. That tells the year is no
            // longer shared only when this account has found it shared before;
            // a year nobody here has found shared needs no change kept (making
            // it shared sends all its cards). Otherwise it waits for an account
            // here that has found the year shared.
            if (m_outbox->hasSeenShared(entry.timelineId, round.user)) {
                m_outbox->remove(entry);
                m_outbox->forgetSeenShared(entry.timelineId, round.user);
            } else if (!m_outbox->seenSharedByAnyone(entry.timelineId)) {
                m_outbox->remove(entry);
            }
            continue;
        }
        bool goOn = true;
        switch (entry.kind) {
        case SyncOutbox::Kind::upload:
            goOn = co_await sendUploadEntry(round, i);
            break;
        case SyncOutbox::Kind::deletion:
            goOn = co_await sendDeletion(round, i);
            break;
        case SyncOutbox::Kind::yearChange:
            goOn = co_await sendYearChange(round, i, *shared);
            break;
        }
        if (!goOn)
            co_return;
    }
}

QCoro::Task<bool> SharedYearSync::lookUpSharedRow(Round &round, qsizetype i)
{
    const std::shared_ptr<bool> alive = m_alive;
    const SyncOutbox::Entry entry = round.entries[i];
    const QUuid timelineId = entry.timelineId;
    if (round.sharedRows.contains(timelineId) || round.lookupErrors.contains(timelineId))
        co_return true;
    std::exception_ptr failure;
    try {
        // Asked with the round's user's token alone: an anonymous answer
        // would find no year shared.
        std::optional<SharedTimeline> row = co_await round.gateway->getSharedTimeline(timelineId, round.user);
        if (*alive && row)
            m_outbox->markSeenShared(timelineId, round.user);
        round.sharedRows.insert(timelineId, row);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive || !round.gateway || sessionEnded(round, i))
        co_return false;
    if (failure) {
        round.lookupErrors.insert(timelineId, errorText(failure));
        if (stopsSending(failure)) {
            log(sendErrorLine(entry, errorText(failure)));
            co_return false;
        }
    }
    co_return true;
}

QCoro::Task<bool> SharedYearSync::sendUploadEntry(Round &round, qsizetype i)
{
    const std::shared_ptr<bool> alive = m_alive;
    const SyncOutbox::Entry entry = round.entries[i];
    const SendResult result = co_await sendUpload(entry, nextUpload(round, i, std::nullopt), round.session);
    if (!*alive || !round.gateway)
        co_return false;
    if (result.sent == Sent::stopped) {
        sessionEnded(round, i);
        co_return false;
    }
    const QString cardId = idText(entry.cardId);
    if (result.sent == Sent::confirmed)
        log(QStringLiteral("Successfully synced card %1 to Supabase").arg(cardId));
    else if (result.sent == Sent::failed || result.sent == Sent::unreachable)
        log(QStringLiteral("Error syncing card %1 to Supabase: %2").arg(cardId, result.error));
    co_return result.sent != Sent::unreachable;
}

QCoro::Task<bool> SharedYearSync::sendDeletion(Round &round, qsizetype i)
{
    const std::shared_ptr<bool> alive = m_alive;
    const SyncOutbox::Entry entry = round.entries[i];
    const std::exception_ptr failure =
        (co_await outcomeOf(round.gateway->deleteCard(entry.cardId, entry.timelineId))).failure;
    if (!*alive || !round.gateway)
        co_return false;
    if (failure) {
        log(QStringLiteral("Error deleting card from Supabase: ") + errorText(failure));
        co_return !stopsSending(failure);
    }
    log(QStringLiteral("Successfully deleted card %1 from Supabase").arg(idText(entry.cardId)));
    m_outbox->remove(entry);
    // A pull that fetched the row before it went must still leave it out.
    if (m_pullsRunning > 0)
        m_deletedWhilePulling.insert({entry.timelineId, entry.cardId});
    co_return true;
}

QCoro::Task<bool> SharedYearSync::sendYearChange(Round &round, qsizetype i, SharedTimeline shared)
{
    const std::shared_ptr<bool> alive = m_alive;
    const SyncOutbox::Entry entry = round.entries[i];
    const std::exception_ptr failure =
        (co_await outcomeOf(round.gateway->updateSharedTimelineYear(shared.id, entry.year))).failure;
    if (!*alive || !round.gateway)
        co_return false;
    if (failure) {
        log(QStringLiteral("Error updating Supabase: ") + errorText(failure));
        co_return !stopsSending(failure);
    }
    m_outbox->remove(entry);
    // The year's rewritten cards, which follow it in the outbox.
    QString cardFailure;
    bool unreachable = false;
    for (qsizetype j = i + 1; j < round.entries.size() && cardFailure.isEmpty(); ++j) {
        const SyncOutbox::Entry card = round.entries[j];
        if (card.kind != SyncOutbox::Kind::upload || card.timelineId != entry.timelineId
            || !m_outbox->isCurrent(card))
            continue;
        round.handled.insert(card.serial);
        const SendResult result = co_await sendUpload(card, nextUpload(round, j, entry.timelineId), round.session);
        if (!*alive || !round.gateway)
            co_return false;
        if (result.sent == Sent::stopped) {
            sessionEnded(round, i);
            co_return false;
        }
        if (result.sent == Sent::failed || result.sent == Sent::unreachable) {
            cardFailure = result.error;
            unreachable = result.sent == Sent::unreachable;
        }
    }
    if (!cardFailure.isEmpty()) {
        log(QStringLiteral("Error updating Supabase: ") + cardFailure);
        co_return !unreachable;
    }
    log(QStringLiteral("Successfully updated shared timeline and cards in Supabase"));
    co_return true;
}

struct SharedYearSync::ReadAhead
{
    quint64 serial = 0;
    StoreResult<CardRead> read;
};

QCoro::Task<SharedYearSync::SendResult> SharedYearSync::sendUpload(SyncOutbox::Entry entry,
                                                                   std::optional<SyncOutbox::Entry> next,
                                                                   quint64 session)
{
    const std::shared_ptr<bool> alive = m_alive;
    QPointer<SupabaseManager> gateway = m_gateway;
    const std::optional<FileTimeline> timeline = localTimeline(entry.timelineId);
    if (!timeline) {
        m_outbox->remove(entry); // the year is gone here
        co_return SendResult{Sent::dropped, {}};
    }
    // The card as its newest file holds it, never an older copy: a read made
    // ahead serves only the change it was made for (a newer save is a new change).
    StoreResult<CardRead> reading = m_readAhead && m_readAhead->serial == entry.serial
        ? m_readAhead->read
        : readNewestCard(m_store, *timeline, entry);
    m_readAhead.reset();
    CardRead newest = co_await reading;
    if (!*alive || !gateway)
        co_return SendResult{Sent::failed, QStringLiteral("stopped")};
    if (m_session != session)
        co_return SendResult{Sent::stopped, {}};
    if (next) {
        if (const std::optional<FileTimeline> nextYear = localTimeline(next->timelineId))
            m_readAhead =
                std::make_shared<ReadAhead>(ReadAhead{next->serial, readNewestCard(m_store, *nextYear, *next)});
    }
    if (newest.outcome == CardRead::Outcome::unreadable)
        co_return SendResult{Sent::failed, QStringLiteral("its card file cannot be read: ") + newest.error};
    if (newest.outcome == CardRead::Outcome::absent) {
        m_outbox->remove(entry); // the card is gone here
        co_return SendResult{Sent::dropped, {}};
    }
    const std::exception_ptr failure = (co_await outcomeOf(gateway->syncCard(*newest.card, entry.timelineId))).failure;
    newest.card.reset();
    if (!*alive)
        co_return SendResult{Sent::failed, QStringLiteral("stopped")};
    if (failure)
        co_return SendResult{stopsSending(failure) ? Sent::unreachable : Sent::failed, errorText(failure)};
    m_outbox->remove(entry);
    co_return SendResult{Sent::confirmed, {}};
}

void SharedYearSync::enqueue(Job job)
{
    m_jobs.push_back(std::move(job));
    if (!m_jobRunning)
        runNextJob();
}

void SharedYearSync::runNextJob()
{
    if (m_jobRunning || m_jobs.empty())
        return;
    m_jobRunning = true;
    Job job = std::move(m_jobs.front());
    m_jobs.pop_front();
    [](SharedYearSync *self, Job job, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
        try {
            co_await job();
        } catch (...) {
        }
        if (!*alive)
            co_return;
        self->m_jobRunning = false;
        emit self->remoteWorkFinished();
        if (self->m_jobs.empty())
            emit self->idleChanged();
        self->runNextJob();
    }(this, std::move(job), m_alive);
}

QCoro::Task<bool> SharedYearSync::flushPendingUploads(std::optional<std::chrono::milliseconds> limit)
{
    m_syncDebounceTimer->stop();
    retryPendingChanges();
    // The remote work ends through the event loop, which goes on running; the
    // wait ends early once nothing is left. Should the synchronisation go first,
    // the signal never comes and this never resumes.
    auto done = [this] { return m_jobs.empty() && !m_jobRunning; };
    const QDeadlineTimer deadline(limit.value_or(m_options.flushLimit));
    while (!done() && !deadline.hasExpired()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remainingTimeAsDuration());
        co_await NextEmission(this, &SharedYearSync::remoteWorkFinished, std::max(left, std::chrono::milliseconds(1)));
    }
    const bool finished = done();
    // What is still pending is on disk for the next launch.
    m_outbox->waitForWrites();
    if (!finished)
        log(QStringLiteral("Gave up waiting for pending uploads at quit"));
    co_return finished;
}
