#include "SharedYearSync.h"

#include "ByteRun.h"
#include "FileSystemDataManager.h"
#include "Log.h"
#include "SupabaseError.h"
#include "SupabaseManager.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTimer>
#include <QEventLoop>
#include <QScopeGuard>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <array>
#include <coroutine>
#include <exception>

namespace {

const QString kPrefix = QStringLiteral("[FSDM] ");

void log(const QString &text)
{
    plenwickLog(kPrefix + text);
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

// Waits for a store operation that reports through a completion. The store
// always completes through the main thread's event queue; when the store is
// gone first, the completion never comes and the waiting task simply ends
// with the process.
template <typename T>
struct CompletionAwaiter
{
    std::function<void(std::function<void(T)>)> start;
    std::optional<T> result;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        start([this, handle](T value) {
            result = std::move(value);
            handle.resume();
        });
    }
    T await_resume() { return std::move(*result); }
};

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

} // namespace

SharedYearSync::SharedYearSync(FileSystemDataManager *store, SupabaseManager *gateway, QObject *parent)
    : SharedYearSync(store, gateway, Options{}, parent)
{
}

SharedYearSync::SharedYearSync(FileSystemDataManager *store, SupabaseManager *gateway, Options options, QObject *parent)
    : QObject(parent), m_store(store), m_gateway(gateway), m_options(std::move(options))
{
    m_syncDebounceTimer = new QTimer(this);
    m_syncDebounceTimer->setSingleShot(true);
    connect(m_syncDebounceTimer, &QTimer::timeout, this, &SharedYearSync::performBatchSync);
    if (!store)
        return;
    connect(store, &FileSystemDataManager::timelinesLoaded, this, &SharedYearSync::onTimelinesLoaded);
    connect(store, &FileSystemDataManager::cardSaved, this, &SharedYearSync::scheduleCardSync);
    connect(store, &FileSystemDataManager::cardDeleted, this, &SharedYearSync::deleteRemoteCard);
    connect(store, &FileSystemDataManager::timelineYearChanged, this, &SharedYearSync::syncYearChange);
}

SharedYearSync::~SharedYearSync()
{
    *m_alive = false;
}

QDateTime SharedYearSync::now() const
{
    return m_options.clock ? m_options.clock() : QDateTime::currentDateTimeUtc();
}

bool SharedYearSync::isIdle() const
{
    return m_pendingSyncCards.isEmpty() && m_jobs.empty() && !m_jobRunning && m_pullsRunning == 0;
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
    ++m_pullsRunning;
    QPointer<SupabaseManager> gateway = m_gateway;
    // The completion always runs after manualSync has returned.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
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
    processSharedTimelines(*rows);
    if (m_store)
        m_store->recordSyncTime(now());
    if (completion)
        completion(true);
    emit idleChanged();
}

void SharedYearSync::processSharedTimelines(const QList<SharedTimeline> &timelines)
{
    log(QStringLiteral("Processing %1 shared timelines").arg(timelines.size()));
    if (!m_store)
        return;
    for (const SharedTimeline &shared : timelines) {
        std::optional<FileTimeline> local;
        for (const FileTimeline &timeline : m_store->timelines()) {
            if (timeline.id == shared.timelineId) {
                local = timeline;
                break;
            }
        }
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
    if (!m_store)
        return;
    if (shared.timelineId.isNull() || shared.year < 1 || shared.year > 9999) {
        log(QStringLiteral("Error creating local timeline from shared: the shared timeline %1 has no valid id or year")
                .arg(shared.name));
        return;
    }
    m_creating.insert(shared.timelineId);
    ++m_pullsRunning;
    const QUuid id = shared.timelineId;
    m_store->createTimelineFromShared(
        shared.name, id, int(shared.year),
        [this, alive = m_alive, id](std::optional<FileTimeline> timeline, const QString &error) {
            if (!*alive)
                return;
            m_creating.remove(id);
            --m_pullsRunning;
            if (!timeline) {
                log(QStringLiteral("Error creating local timeline from shared: ") + error);
                emit idleChanged();
                return;
            }
            log(QStringLiteral("Created local timeline: ") + timeline->name);
            downloadCards(*timeline);
        });
}

QCoro::Task<SharedYearSync::FetchedRows> SharedYearSync::fetchCardRows(QUuid timelineId)
{
    QPointer<SupabaseManager> gateway = m_gateway;
    FetchedRows fetched;
    try {
        if (!gateway)
            throw SupabaseError(SupabaseError::Case::notAuthenticated);
        fetched.rows = co_await gateway->fetchCards(timelineId);
    } catch (...) {
        fetched.error = errorText(std::current_exception());
    }
    co_return fetched;
}

void SharedYearSync::endTimelinePull(const QUuid &timelineId)
{
    --m_pullsRunning;
    emit timelinePullFinished(timelineId);
    emit idleChanged();
}

QCoro::Task<void> SharedYearSync::downloadCards(FileTimeline timeline)
{
    const std::shared_ptr<bool> alive = m_alive;
    ++m_pullsRunning;
    log(QStringLiteral("Downloading cards for timeline: ") + timeline.name);
    const QUuid timelineId = timeline.id;
    const FetchedRows fetched = co_await fetchCardRows(timelineId);
    if (!*alive)
        co_return;
    const std::optional<QList<SyncCard>> &rows = fetched.rows;
    if (!rows) {
        log(QStringLiteral("Error downloading cards for timeline %1: %2").arg(timeline.name, fetched.error));
        endTimelinePull(timeline.id);
        co_return;
    }
    const QSet<QUuid> none; // a named argument: GCC 12 mishandles braced temporaries in coroutine calls
    co_await saveRows(timeline, *rows, none, true);
}

void SharedYearSync::syncCardsForExistingTimeline(const FileTimeline &timeline)
{
    log(QStringLiteral("Syncing cards for existing timeline: ") + timeline.name);
    syncExisting(timeline);
}

QCoro::Task<void> SharedYearSync::syncExisting(FileTimeline timeline)
{
    const std::shared_ptr<bool> alive = m_alive;
    ++m_pullsRunning;
    const QUuid timelineId = timeline.id;
    const FetchedRows fetched = co_await fetchCardRows(timelineId);
    if (!*alive)
        co_return;
    const std::optional<QList<SyncCard>> &rows = fetched.rows;
    if (!rows) {
        log(QStringLiteral("Error syncing cards for existing timeline %1: %2").arg(timeline.name, fetched.error));
        endTimelinePull(timeline.id);
        co_return;
    }
    if (!m_store) {
        endTimelinePull(timeline.id);
        co_return;
    }
    // The ids of the cards the year holds now, read on the store's worker after
    // the saves queued so far.
    QPointer<FileSystemDataManager> store = m_store;
    CompletionAwaiter<std::optional<QList<CardFileContent>>> listing{
        [store, timeline](std::function<void(std::optional<QList<CardFileContent>>)> done) {
            store->readTimelineCards(timeline, std::move(done));
        },
        std::nullopt};
    const std::optional<QList<CardFileContent>> local = co_await listing;
    if (!*alive)
        co_return;
    if (!local) {
        // Without the list every row would look missing and be written over
        // the year's card files: the year is left out of this pull.
        log(QStringLiteral("Skipping timeline %1 in this sync: its card files cannot be listed").arg(timeline.name));
        endTimelinePull(timeline.id);
        co_return;
    }
    QSet<QUuid> present;
    for (const CardFileContent &card : *local)
        present.insert(card.id);
    co_await saveRows(timeline, *rows, present, false);
}

QCoro::Task<void> SharedYearSync::saveRows(FileTimeline timeline, QList<SyncCard> rows, QSet<QUuid> present,
                                           bool newYear)
{
    const std::shared_ptr<bool> alive = m_alive;
    const qsizetype received = rows.size();
    QList<SyncCard> missing;
    for (SyncCard &row : rows) {
        if (!present.contains(row.id))
            missing.append(std::move(row));
    }
    rows.clear();
    // The checks of the pictures read megabytes: they run on the pool.
    const QList<DownloadedCard> cards = co_await QtConcurrent::run(cardsFromRows, missing);
    missing.clear();
    if (!*alive)
        co_return;

    // Ends the year's part of the pull once every save started here has completed.
    struct Progress
    {
        int outstanding = 1;
    };
    auto progress = std::make_shared<Progress>();
    auto finishOne = [this, alive, progress, timeline, newYear] {
        if (!*alive || --progress->outstanding > 0)
            return;
        if (!newYear && m_store && m_store->idOfCurrentlyLoadedCards() == timeline.id) {
            log(QStringLiteral("Refreshing cards in UI for synced timeline"));
            std::optional<FileTimeline> current;
            for (const FileTimeline &listed : m_store->timelines()) {
                if (listed.id == timeline.id)
                    current = listed;
            }
            m_store->loadCards(current.value_or(timeline));
        }
        endTimelinePull(timeline.id);
    };

    // The year's cards go to the store in one batch: written side by side, the
    // folder synced once.
    QList<CardFileContent> toSave;
    for (const DownloadedCard &entry : cards) {
        if (!entry.skipReason.isEmpty()) {
            log(QStringLiteral("Skipping downloaded card %1: %2").arg(idText(entry.card.id), entry.skipReason));
            continue;
        }
        toSave.append(entry.card);
    }
    if (!toSave.isEmpty() && m_store) {
        ++progress->outstanding;
        QList<QUuid> ids;
        ids.reserve(toSave.size());
        for (const CardFileContent &card : toSave)
            ids.append(card.id);
        m_store->saveDownloadedCards(toSave, timeline, [alive, ids, newYear, finishOne](const QList<bool> &saved) {
            if (!*alive)
                return;
            for (qsizetype i = 0; i < ids.size(); ++i) {
                if (newYear)
                    log((saved.value(i) ? QStringLiteral("Downloaded and saved card ")
                                        : QStringLiteral("Failed to save downloaded card "))
                        + idText(ids[i]));
                else if (saved.value(i))
                    log(QStringLiteral("Synced new card %1 to existing timeline").arg(idText(ids[i])));
            }
            finishOne();
        });
    }
    if (newYear)
        log(QStringLiteral("Downloaded %1 cards for timeline: %2").arg(received).arg(timeline.name));
    else
        log(QStringLiteral("Synced %1 cards for existing timeline: %2").arg(received).arg(timeline.name));
    // The reload (when due) waits for the last save: it is queued on the store's
    // worker behind them and reads the folder with every saved card in it.
    finishOne();
}

// MARK: - Outbound

void SharedYearSync::scheduleCardSync(const CardFileContent &card, const FileTimeline &timeline)
{
    m_pendingSyncCards.insert(idText(card.id), {card, timeline});
    m_syncDebounceTimer->start(m_options.debounce);
}

void SharedYearSync::performBatchSync()
{
    if (m_pendingSyncCards.isEmpty() || m_batchWaiting)
        return;
    // The batch takes the queue when it starts: after the remote work before it.
    m_batchWaiting = true;
    enqueue([this]() -> QCoro::Task<void> {
        m_batchWaiting = false;
        if (m_pendingSyncCards.isEmpty())
            co_return;
        log(QStringLiteral("Performing batch sync of %1 cards").arg(m_pendingSyncCards.size()));
        QList<std::pair<CardFileContent, FileTimeline>> entries;
        for (auto it = m_pendingSyncCards.cbegin(); it != m_pendingSyncCards.cend(); ++it)
            entries.append(it.value());
        m_pendingSyncCards.clear();
        co_await runBatch(std::move(entries));
    });
}

QCoro::Task<void> SharedYearSync::runBatch(QList<std::pair<CardFileContent, FileTimeline>> entries)
{
    QPointer<SupabaseManager> gateway = m_gateway;
    for (auto &[card, timeline] : entries) {
        // A pulled card's picture can be the last hold on a downloaded answer of
        // hundreds of MB: it is let go on the pool, not on this thread.
        const auto releasePicture = qScopeGuard([&picture = card.imageData] {
            if (picture)
                QThreadPool::globalInstance()->start([bytes = std::move(*picture)] {});
        });
        if (!gateway)
            co_return;
        try {
            const std::optional<SharedTimeline> shared = co_await gateway->getSharedTimeline(timeline.id);
            if (!shared)
                continue;
            if (!gateway)
                co_return;
            co_await gateway->syncCard(card, timeline.id);
            log(QStringLiteral("Successfully synced card %1 to Supabase").arg(idText(card.id)));
        } catch (...) {
            log(QStringLiteral("Error syncing card %1 to Supabase: %2")
                    .arg(idText(card.id), errorText(std::current_exception())));
        }
    }
}

void SharedYearSync::deleteRemoteCard(const CardFileContent &card, const FileTimeline &timeline)
{
    // A copy of the card still waiting to go up would bring it back.
    m_pendingSyncCards.remove(idText(card.id));
    enqueue([this, card, timeline]() { return runDeletion(card, timeline); });
}

QCoro::Task<void> SharedYearSync::runDeletion(CardFileContent card, FileTimeline timeline)
{
    QPointer<SupabaseManager> gateway = m_gateway;
    if (!gateway)
        co_return;
    try {
        const std::optional<SharedTimeline> shared = co_await gateway->getSharedTimeline(timeline.id);
        if (!shared || !gateway)
            co_return;
        co_await gateway->deleteCard(card.id, timeline.id);
        log(QStringLiteral("Successfully deleted card %1 from Supabase").arg(idText(card.id)));
    } catch (...) {
        log(QStringLiteral("Error deleting card from Supabase: ") + errorText(std::current_exception()));
    }
}

void SharedYearSync::syncYearChange(const FileTimeline &timeline, int newYear, const QList<CardFileContent> &cards)
{
    // Queued copies carry the old dates; the year change uploads the new ones.
    for (const CardFileContent &card : cards)
        m_pendingSyncCards.remove(idText(card.id));
    enqueue([this, timeline, newYear, cards]() { return runYearChange(timeline, newYear, cards); });
}

QCoro::Task<void> SharedYearSync::runYearChange(FileTimeline timeline, int newYear, QList<CardFileContent> cards)
{
    QPointer<SupabaseManager> gateway = m_gateway;
    if (!gateway)
        co_return;
    try {
        const std::optional<SharedTimeline> shared = co_await gateway->getSharedTimeline(timeline.id);
        if (!shared || !gateway)
            co_return;
        co_await gateway->updateSharedTimelineYear(shared->id, newYear);
        for (const CardFileContent &card : cards) {
            if (!gateway)
                co_return;
            co_await gateway->syncCard(card, timeline.id);
        }
        log(QStringLiteral("Successfully updated shared timeline and cards in Supabase"));
    } catch (...) {
        log(QStringLiteral("Error updating Supabase: ") + errorText(std::current_exception()));
    }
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

bool SharedYearSync::flushPendingUploads(std::optional<std::chrono::milliseconds> limit)
{
    m_syncDebounceTimer->stop();
    performBatchSync();
    auto done = [this] { return m_jobs.empty() && !m_jobRunning; };
    if (done())
        return true;
    QEventLoop loop;
    connect(this, &SharedYearSync::remoteWorkFinished, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(limit.value_or(m_options.flushLimit), &loop, &QEventLoop::quit);
    loop.exec();
    if (done())
        return true;
    log(QStringLiteral("Gave up waiting for pending uploads at quit"));
    return false;
}
