#include "SharedYearSync.h"

#include "FileSystemDataManager.h"
#include "NextEmission.h"
#include "SupabaseManager.h"
#include "SyncText.h"

#include <QDeadlineTimer>

using namespace SyncText;

namespace {

// The outbox's changes for a change of card files, as the store's signals
// would record them once it is made.
QList<SyncOutbox::Entry> entriesOf(const FileSystemDataManager::CardFileChange &change)
{
    using Kind = FileSystemDataManager::CardFileChange::Kind;
    QList<SyncOutbox::Entry> entries;
    SyncOutbox::Entry entry;
    entry.timelineId = change.timeline.id;
    switch (change.kind) {
    case Kind::saved:
    case Kind::deleted:
        entry.kind = change.kind == Kind::saved ? SyncOutbox::Kind::upload : SyncOutbox::Kind::deletion;
        entry.cardId = change.cardId;
        entry.fileName = change.fileName;
        entries.append(entry);
        break;
    case Kind::yearChanged:
        // The year's new year, then its rewritten cards.
        entry.kind = SyncOutbox::Kind::yearChange;
        entry.year = change.newYear;
        entries.append(entry);
        entry.kind = SyncOutbox::Kind::upload;
        entry.year = 0;
        for (const auto &[cardId, fileName] : change.movedCards) {
            entry.cardId = cardId;
            entry.fileName = fileName;
            entries.append(entry);
        }
        break;
    }
    return entries;
}

} // namespace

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
        // A change of card files is in the outbox on disk before it is made,
        // so that it is sent also when the process ends before cardSaved (or
        // cardDeleted, timelineYearChanged) has come.
        store->setBeforeCardFileChange(
            [outbox = m_outbox.get()](const FileSystemDataManager::CardFileChange &change) -> std::function<void()> {
                const QList<SyncOutbox::Recorded> recorded = outbox->recordNow(entriesOf(change));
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

// MARK: - Outbound

void SharedYearSync::scheduleCardSync(const CardFileContent &card, const FileTimeline &timeline)
{
    // A card a pull saved came from the backend: sending it back would put the
    // downloader's name on it and could undo a newer change made elsewhere.
    if (m_downloading.contains({timeline.id, card.id}))
        return;
    if (!m_gateway || !m_gateway->isConfigured())
        return;
    // The store's notice recorded the change before the card file was written.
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
    // The store's notice recorded it before the file went, replacing a record
    // of the card waiting for upload, which would bring it back.
    const QUuid timelineId = timeline.id, cardId = card.id;
    enqueue([this, timelineId, cardId]() -> QCoro::Task<void> {
        const Filter deletion = [timelineId, cardId](const SyncOutbox::Entry &entry) {
            return entry.kind == SyncOutbox::Kind::deletion && entry.timelineId == timelineId
                && entry.cardId == cardId;
        };
        co_await sendPending(deletion);
    });
}

void SharedYearSync::syncYearChange(const FileTimeline &timeline, int, const QList<CardFileContent> &)
{
    if (!m_gateway || !m_gateway->isConfigured())
        return;
    // The store's notice recorded the year's new year and its rewritten cards
    // (replacing records with their old dates) before the files changed.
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
    // What is still pending is on disk for the next launch: within what is
    // left of the bound (at least a moment, for the write just started); a
    // write still going on then is awaited when the outbox goes.
    (void)m_outbox->waitForWrites(QDeadlineTimer(std::max<qint64>(deadline.remainingTime(), outboxWriteMinimum)));
    if (!finished)
        log(QStringLiteral("Gave up waiting for pending uploads at quit"));
    co_return finished;
}
