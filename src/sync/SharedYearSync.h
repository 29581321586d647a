#pragma once

#include "CardFileContent.h"
#include "Clock.h"
#include "FileTimeline.h"
#include "SharedTimeline.h"
#include "SyncCard.h"
#include "SyncOutbox.h"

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
//  - outbound: every card the store saves, every card it deletes and every year
//    moved to another calendar year is recorded in the outbox (SyncOutbox, kept
//    on disk) and goes to the backend when the year is shared: saved cards in
//    one batch 10 s after the last save, deletions and year changes at once.
//    What the backend does not confirm stays in the outbox and is tried again,
//    oldest first, at the next sync (launch, sign-in, Sync Now, the timer,
//    activation), also after a restart. An upload sends the card's newest file.
//    A change belongs to the account signed in when it was made, and that
//    account sends it; a change made while nobody was signed in, or by an
//    account that has never found its year shared, goes with an account here
//    that has. A change is dropped as "not shared" only when an account that
//    has found its year shared finds it no longer shared, or when no account
//    here has ever found its year shared. The outbox is on disk before a card
//    file is changed. A round of sending ends as soon as the session it
//    started under ends; the rest waits in the outbox. A pull's pages go with
//    the token of the user it began under, and a pull cut short by the end of
//    that session fails.
//  - the pull: the user's shared years (owned or joined) are brought into the
//    store, once at launch and on request (manualSync), their card rows page by
//    page. A card present locally is never replaced and nothing is deleted;
//    cards saved by the pull are not sent back, and a card deleted here whose
//    deletion has not reached the backend yet is not brought back.
//
// It lives as long as the store, drives it through its public operations and
// listens to its signals; the store knows nothing of it. Everything runs on the
// main thread; every read and write of a year's files is the store's (on its
// worker); the checks of downloaded rows run on the pool. The remote
// operations run one after another, so an older copy of a card never reaches
// the backend after a newer one. Its parts: SharedYearPull.cpp (the pull),
// SendRound.cpp (a round of sending), this class's own file (what starts them).
class SharedYearSync : public QObject
{
    Q_OBJECT

public:
    // How long after the last save the queue is uploaded.
    static constexpr std::chrono::milliseconds syncDebounce{10000};
    // How long quitting waits at most for the queue to go up.
    static constexpr std::chrono::milliseconds quitFlushLimit{5000};
    // How long the quit waits at least for the outbox file's write, once the
    // uploads have used up their bound (an outbox of 100,000 changes is
    // written in well under a second).
    static constexpr qint64 outboxWriteMinimum = 1000;
    // The card rows a pull takes for one year at most, those left out included.
    // A year has at most 53 weeks; the rest is room for the cards of several
    // members in one week and for rows that do not read. A year whose rows go
    // on past it fails its part of the pull, and nothing past it is saved.
    static constexpr qsizetype yearRowLimit = 53 * 10;

    struct Options
    {
        std::chrono::milliseconds debounce = syncDebounce;
        std::chrono::milliseconds flushLimit = quitFlushLimit;
        Clock clock; // the program's clock (default: the system's)
        // The outbox file; empty: SyncOutbox::defaultPath(). Nothing is recorded
        // while the gateway has no backend configured.
        QString outboxPath;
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
    // this call has returned and every year's part of the pull has ended: true
    // when every shared year was made or completed with all of its cards, false
    // when nobody is signed in, the list could not be fetched or any year's cards
    // could not be fetched or saved. The last sync time is recorded only with true.
    void manualSync(std::function<void(bool)> completion);
    // Makes or completes the local year of each shared row.
    void processSharedTimelines(const QList<SharedTimeline> &timelines);
    // A new local year from a shared row, then its cards.
    void createLocalTimeline(const SharedTimeline &shared);
    // The card rows that an existing local year lacks (by id), saved into it.
    void syncCardsForExistingTimeline(const FileTimeline &timeline);

    // --- outbound -----------------------------------------------------------------
    // Records a saved card for upload (replacing an earlier record of it) and
    // re-arms the timer. Cards that a pull is saving are not recorded.
    void scheduleCardSync(const CardFileContent &card, const FileTimeline &timeline);
    // Uploads the recorded cards (when the previous remote work has ended; else it waits).
    void performBatchSync();
    // The backend row of a card deleted locally goes too, when its year is shared.
    void deleteRemoteCard(const CardFileContent &card, const FileTimeline &timeline);
    // A shared year's row gets its new year and the rewritten cards go up again.
    void syncYearChange(const FileTimeline &timeline, int newYear, const QList<CardFileContent> &cards);
    // Tries everything in the outbox again, oldest first (a sync trigger).
    void retryPendingChanges();

    // At quit: sends what the outbox holds and waits for the remote work to end,
    // at most `limit` (Options::flushLimit when not given), while the event loop
    // runs. False when it gave up; what was not confirmed stays in the outbox for
    // the next launch.
    QCoro::Task<bool> flushPendingUploads(std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // Cards recorded for upload and not confirmed by the backend yet.
    int pendingSyncCount() const { return m_outbox->uploadCount(); }
    // Everything recorded and not confirmed yet, oldest first.
    QList<SyncOutbox::Entry> pendingChanges() const { return m_outbox->entries(); }
    // No upload waiting for the timer, no remote work running or waiting, no
    // pull running (changes that failed may wait in the outbox for the next sync).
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
    struct PullRun;
    struct YearPull;
    using Job = std::function<QCoro::Task<void>()>;
    using Filter = std::function<bool(const SyncOutbox::Entry &)>;
    void enqueue(Job job);
    void runNextJob();
    // Sends the outbox entries that `which` selects, oldest first, and drops
    // each one the backend confirms (or that has nothing left to send).
    QCoro::Task<void> sendPending(Filter which);
    // A round of sending: the entries it sends and what it learnt on the way.
    struct Round;
    // The round for the entries `which` selects that the signed-in user may
    // send; nothing (with a line when nobody is signed in) when there are none.
    std::optional<Round> startRound(const Filter &which);
    // The upload the round sends after entries[i] (of `year` only, when given):
    // its file is read while entries[i] goes up.
    std::optional<SyncOutbox::Entry> nextUpload(const Round &round, qsizetype i, std::optional<QUuid> year) const;
    // The session has ended (or another user signed in): the rest, from
    // entries[from] on, stays (with a line).
    bool sessionEnded(const Round &round, qsizetype from);
    // Each of these ends with whether the round goes on.
    // Asks for the shared row of entries[i]'s year, once in a round.
    QCoro::Task<bool> lookUpSharedRow(Round &round, qsizetype i);
    QCoro::Task<bool> sendUploadEntry(Round &round, qsizetype i);
    // Sends one request of the round: nothing when the backend took it, else
    // whether the round goes on (after `errorLine` and the error).
    QCoro::Task<std::optional<bool>> sendChange(Round &round, QCoro::Task<void> request, QString errorLine);
    QCoro::Task<bool> sendDeletion(Round &round, qsizetype i);
    // The year's new year, then its rewritten cards that follow it in the round.
    QCoro::Task<bool> sendYearChange(Round &round, qsizetype i, SharedTimeline shared);
    // stopped: the round's session ended before the card went.
    enum class Sent { confirmed, dropped, failed, unreachable, stopped };
    struct SendResult
    {
        Sent sent = Sent::failed;
        QString error; // failed, unreachable
    };
    // Uploads the newest file of the entry's card (its year is shared). While it
    // goes up, the file of `next` (the upload to be sent after it) is read.
    QCoro::Task<SendResult> sendUpload(SyncOutbox::Entry entry, std::optional<SyncOutbox::Entry> next, quint64 session);
    // A card file read started ahead of its upload, for the outbox change it serves.
    struct ReadAhead;
    std::shared_ptr<ReadAhead> m_readAhead;
    QCoro::Task<void> pull(bool manual, std::function<void(bool)> completion);
    // One year's part of a pull: begun before its first step, ended once.
    void beginYear(const std::shared_ptr<PullRun> &run);
    void endYear(const std::shared_ptr<PullRun> &run, const QUuid &timelineId, bool ok);
    // One part of the pull has ended; the last one records the time and completes.
    void settle(const std::shared_ptr<PullRun> &run, bool ok);
    void createYear(std::shared_ptr<PullRun> run, SharedTimeline shared);
    QCoro::Task<void> pullExistingYear(std::shared_ptr<PullRun> run, FileTimeline timeline);
    // Fetches the year's card rows page by page and saves those it lacks: every
    // one of them for a year just made from a shared row (newYear).
    QCoro::Task<void> pullYearCards(std::shared_ptr<PullRun> run, FileTimeline timeline, bool newYear,
                                    QSet<QUuid> present);
    QCoro::Task<bool> savePage(std::shared_ptr<YearPull> year, QList<SyncCard> rows);
    // A card deleted here whose deletion the backend has not confirmed, or has
    // confirmed while a pull was running.
    bool isDeletedHere(const QUuid &timelineId, const QUuid &cardId) const;
    std::optional<FileTimeline> localTimeline(const QUuid &id) const;
    void onTimelinesLoaded();
    // Whether `user` may send the change: one of its own, one made while
    // nobody was signed in, or one of an account that has never found its
    // year shared here while `user` has.
    bool maySend(const SyncOutbox::Entry &entry, const QUuid &user) const;
    // The account a change made now belongs to: the signed-in user, or none.
    QUuid changeAccount() const;
    void onSessionRestoreFinished();
    QDateTime now() const;

    QPointer<FileSystemDataManager> m_store;
    QPointer<SupabaseManager> m_gateway;
    Options m_options;
    std::unique_ptr<SyncOutbox> m_outbox;

    QTimer *m_syncDebounceTimer = nullptr;
    std::deque<Job> m_jobs;
    bool m_jobRunning = false;
    bool m_batchWaiting = false; // a batch is queued behind running work
    bool m_retryWaiting = false; // a round of the whole outbox is queued
    int m_pullsRunning = 0;
    std::shared_ptr<PullRun> m_run;              // the pull whose list is being processed
    QSet<QUuid> m_creating;                      // local year ids being made from shared rows
    QHash<QPair<QUuid, QUuid>, int> m_downloading; // (year, card) being saved by a pull
    QSet<QPair<QUuid, QUuid>> m_deletedWhilePulling;
    bool m_launchPullDone = false;
    bool m_waitingForRestore = false;
    // Counts the gateway's changes of who is signed in: a round of sending goes
    // on only while it is the one it started under.
    quint64 m_session = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
