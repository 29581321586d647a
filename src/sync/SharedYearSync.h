#pragma once

#include "CardFileContent.h"
#include "FileTimeline.h"
#include "SharedTimeline.h"
#include "SyncCard.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class FileSystemDataManager;
class SupabaseManager;

// The synchronisation of shared years between the store and the backend:
//  - the upload queue: every card the store saves is queued, and 10 s after the
//    last save the queue goes up in one batch (cards of years without a shared
//    row are dropped);
//  - a card deleted locally, and a year given another calendar year, reach the
//    backend when the year is shared;
//  - the pull: the user's shared years (owned or joined) are brought into the
//    store, once at launch and on request (manualSync).
//
// It lives as long as the store, drives it through its public operations and
// listens to its signals; the store knows nothing of it. Everything runs on the
// main thread; file work happens on the store's worker, decoding on the pool.
// Nothing is retried; results are logged. The remote operations (batches,
// deletions, year changes) run one after another, so an older copy of a card
// never reaches the backend after a newer one.
class SharedYearSync : public QObject
{
    Q_OBJECT

public:
    // How long after the last save the queue is uploaded.
    static constexpr std::chrono::milliseconds syncDebounce{10000};
    // How long quitting waits at most for the queue to go up.
    static constexpr std::chrono::milliseconds quitFlushLimit{5000};

    struct Options
    {
        std::chrono::milliseconds debounce = syncDebounce;
        std::chrono::milliseconds flushLimit = quitFlushLimit;
        std::function<QDateTime()> clock; // null: the current time
    };

    // Connects to the store's signals at once: make it before the store's first
    // listing of the years is delivered (the launch pull starts from it).
    SharedYearSync(FileSystemDataManager *store, SupabaseManager *gateway, QObject *parent = nullptr);
    SharedYearSync(FileSystemDataManager *store, SupabaseManager *gateway, Options options, QObject *parent = nullptr);
    ~SharedYearSync() override;

    // --- the pull -----------------------------------------------------------------
    // The launch pull: once per launch, when the years have been listed and the
    // user is signed in; when the stored session is still being restored then,
    // it runs when the restore ends signed in. Returns at once.
    void syncWithSharedTimelines();
    // The pull on request. The completion runs once, on the main thread, after
    // this call has returned: true when the list of shared years was fetched and
    // every year handled (years made, downloads started), false when nobody is
    // signed in or the list could not be fetched.
    void manualSync(std::function<void(bool)> completion);
    // Makes or completes the local year of each shared row.
    void processSharedTimelines(const QList<SharedTimeline> &timelines);
    // A new local year from a shared row, then its cards.
    void createLocalTimeline(const SharedTimeline &shared);
    // Every card row of a year just made from a shared row, saved into it.
    QCoro::Task<void> downloadCards(FileTimeline timeline);
    // The card rows that an existing local year lacks (by id), saved into it.
    void syncCardsForExistingTimeline(const FileTimeline &timeline);

    // --- outbound -----------------------------------------------------------------
    // Queues a saved card (replacing an earlier copy of it) and re-arms the timer.
    void scheduleCardSync(const CardFileContent &card, const FileTimeline &timeline);
    // Uploads the queue (when the previous batch has ended; else it waits).
    void performBatchSync();
    // The backend row of a card deleted locally goes too, when its year is shared.
    void deleteRemoteCard(const CardFileContent &card, const FileTimeline &timeline);
    // A shared year's row gets its new year and the rewritten cards go up again.
    void syncYearChange(const FileTimeline &timeline, int newYear, const QList<CardFileContent> &cards);

    // At quit: uploads what is queued now and waits for the remote work to end,
    // at most `limit` (Options::flushLimit when not given). False when it gave up.
    bool flushPendingUploads(std::optional<std::chrono::milliseconds> limit = std::nullopt);

    int pendingSyncCount() const { return int(m_pendingSyncCards.size()); }
    // Nothing queued, no remote work running or waiting, no pull running.
    bool isIdle() const;

signals:
    // A batch, deletion or year change has ended (whatever its outcome).
    void remoteWorkFinished();
    // Every card save that a pull started for this year has completed, and the
    // shown cards were reloaded when they are this year's.
    void timelinePullFinished(const QUuid &timelineId);
    // Something changed in isIdle().
    void idleChanged();

private:
    using Job = std::function<QCoro::Task<void>()>;
    void enqueue(Job job);
    void runNextJob();
    QCoro::Task<void> runBatch(QList<std::pair<CardFileContent, FileTimeline>> entries);
    QCoro::Task<void> runDeletion(CardFileContent card, FileTimeline timeline);
    QCoro::Task<void> runYearChange(FileTimeline timeline, int newYear, QList<CardFileContent> cards);
    QCoro::Task<void> pull(bool manual, std::function<void(bool)> completion);
    QCoro::Task<void> syncExisting(FileTimeline timeline);
    // A year's card rows from the backend, or why they could not be fetched.
    struct FetchedRows
    {
        std::optional<QList<SyncCard>> rows;
        QString error;
    };
    QCoro::Task<FetchedRows> fetchCardRows(QUuid timelineId);
    // One year's part of a pull has ended, whatever its outcome.
    void endTimelinePull(const QUuid &timelineId);
    // Saves the rows whose ids are not in `present` as cards of the year; the
    // year's part of the pull ends when the last of those saves has completed.
    QCoro::Task<void> saveRows(FileTimeline timeline, QList<SyncCard> rows, QSet<QUuid> present, bool newYear);
    void onTimelinesLoaded();
    void onSessionRestoreFinished();
    QDateTime now() const;

    QPointer<FileSystemDataManager> m_store;
    QPointer<SupabaseManager> m_gateway;
    Options m_options;

    QHash<QString, std::pair<CardFileContent, FileTimeline>> m_pendingSyncCards;
    QTimer *m_syncDebounceTimer = nullptr;
    std::deque<Job> m_jobs;
    bool m_jobRunning = false;
    bool m_batchWaiting = false; // a batch is queued behind running work
    int m_pullsRunning = 0;
    QSet<QUuid> m_creating; // local year ids being made from shared rows
    bool m_launchPullDone = false;
    bool m_waitingForRestore = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
