// The pull of shared years into the store (SharedYearSync's part that
// brings the cards in).
#include "Base64Text.h"
#include "FileSystemDataManager.h"
#include "Handoff.h"
#include "LetGoOnPool.h"
#include "SharedYearSync.h"
#include "StoreResult.h"
#include "SupabaseManager.h"
#include "SyncText.h"

#include <algorithm>

using namespace SyncText;

namespace {

// The first bytes of the picture formats a card may hold.
bool looksLikePicture(const QByteArray &bytes)
{
    return bytes.startsWith("\xFF\xD8\xFF") || bytes.startsWith("\x89PNG\r\n\x1A\n");
}

// Why a picture's text cannot be a card's picture, or nothing when it can be:
// strict base64 (as a card file holds it, and as the card's picture is read)
// of JPEG or PNG bytes. Only the first bytes are decoded; the rest is checked,
// not decoded.
std::optional<QString> pictureProblem(const QByteArray &text)
{
    constexpr qsizetype kHead = 16; // 12 bytes, more than any signature checked
    if (Base64Text::strictPadding(text.constData(), size_t(text.size())) < 0)
        return QStringLiteral("its picture is not base64 text");
    if (!looksLikePicture(QByteArray::fromBase64(text.first(std::min(kHead, text.size())))))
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
        warn((manual ? QStringLiteral("Error syncing shared timelines: ")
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
        warn(QStringLiteral("Error creating local timeline from shared: the shared timeline %1 has no valid id or year")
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
                warn(QStringLiteral("Error creating local timeline from shared: ") + error);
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
        warn((newYear ? QStringLiteral("Error downloading cards for timeline %1: %2")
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
                    .arg(uuidText(row.id)));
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
            log(QStringLiteral("Skipping downloaded card %1: %2").arg(uuidText(entry.card.id), entry.skipReason));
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
        const QString id = uuidText(toSave[i].id);
        if (year->newYear) {
            if (saved.value(i))
                log(QStringLiteral("Downloaded and saved card ") + id);
            else
                warn(QStringLiteral("Failed to save downloaded card ") + id);
        } else if (saved.value(i))
            log(QStringLiteral("Synced new card %1 to existing timeline").arg(id));
        if (!saved.value(i) && m_store)
            unsaved.append(m_store->cardFileName(toSave[i].timestamp));
    }
    letGoOnPool(toSave);
    // A card whose week holds another card (or a file that is not a card) is
    // left out by design; one whose week is free could not be written.
    if (!unsaved.isEmpty() && m_store) {
        store = m_store;
        const QList<bool> occupied =
            co_await StoreResult<QList<bool>>([&](auto done) { store->cardFilesExist(timeline, unsaved, done); });
        if (!*alive)
            co_return false;
        if (occupied.contains(false))
            year->failed = true;
    }
    co_return true;
}
