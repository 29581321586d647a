#pragma once

#include "CardFileContent.h"
#include "FileTimeline.h"
#include "SharedTimeline.h"
#include "SharedYearSync.h"
#include "SupabaseManager.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

class ApplicationActivationSource;
class FileSystemDataManager;

// The long-lived side of the settings window: everything the window starts that
// must not depend on the window staying open. It owns the one periodic
// synchronisation timer and the in-flight guard of the manual synchronisation, and
// runs the account, share-row and join work against the gateway. It also owns
// whether each of those is running, so a window opened while one runs shows it
// running and cannot start it a second time. Results are signalled (and handed to
// an optional callback) on the main thread; the widgets of whichever window is
// open take them from the signals.
//
// One instance lives as long as the main window (the process).
class SharingController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isSyncing READ isSyncing NOTIFY isSyncingChanged)

public:
    using ManualSync = std::function<void(std::function<void(bool)>)>;
    using CardsReply = std::function<void(std::optional<QList<CardFileContent>>)>;
    using CardReader = std::function<void(const FileTimeline &, CardsReply)>;

    static constexpr std::chrono::milliseconds defaultAutoSyncInterval{30 * 60 * 1000};
    // Make Shared uploads the year's cards no sooner than this after asking for them.
    static constexpr std::chrono::milliseconds defaultMakeSharedWait{500};
    // An activation this soon after the settings window was shown is the window's
    // own showing, not the user coming back.
    static constexpr std::chrono::milliseconds defaultActivationGrace{500};

    struct Options
    {
        ManualSync manualSync;                                   // null: the shared-year synchronisation's manualSync
        CardReader readCards;                                    // null: the store's readTimelineCards
        ApplicationActivationSource *activationSource = nullptr; // null: the system's
        std::chrono::milliseconds autoSyncInterval = defaultAutoSyncInterval;
        std::chrono::milliseconds makeSharedWait = defaultMakeSharedWait;
        std::chrono::milliseconds activationGrace = defaultActivationGrace;
    };

    // Why a synchronisation is asked for. The timer, the activation and Sync Now
    // are skipped while one runs; a sign-in or a join needs a pull that starts
    // after it, so it runs once more right after the one in flight.
    enum class SyncOrigin { Timer, Activation, SyncNow, SignIn, Join };

    SharingController(FileSystemDataManager *store, SupabaseManager *gateway, QObject *parent = nullptr);
    SharingController(FileSystemDataManager *store, SupabaseManager *gateway, Options options,
                      QObject *parent = nullptr);
    ~SharingController() override;

    SupabaseManager *gateway() const { return m_gateway; }
    ApplicationActivationSource *activationSource() const { return m_activationSource; }
    // The synchronisation that Sync Now, the timer, the activation, a sign-in and
    // a join run (when Options::manualSync is not given). Without one, every
    // synchronisation reports a failure.
    void setSharedYearSync(SharedYearSync *sync);
    std::chrono::milliseconds activationGrace() const { return m_options.activationGrace; }

    // --- synchronisation -----------------------------------------------------
    bool isSyncing() const { return m_isSyncing; }
    // Starts the store's manual synchronisation unless one is running (then, for
    // the timer, the activation and Sync Now, nothing happens and false comes
    // back). `done` gets the result on the main thread, after the event loop turned.
    bool requestSync(SyncOrigin origin, std::function<void(bool)> done = {});
    // At a showing of the settings window: starts the one periodic timer when the
    // user is signed in and it is not running yet.
    void startAutoSyncTimer();
    // A firing of the timer: a synchronisation when signed in and none runs.
    void autoSyncTick();

    // --- accounts --------------------------------------------------------------
    enum class AuthOutcome { SignedIn, ConfirmationPending, Failed };
    struct AuthResult
    {
        AuthOutcome outcome = AuthOutcome::Failed;
        QString errorText; // the error's text, for Failed
    };
    // A successful sign-in (or a sign-up that signed in) starts a synchronisation.
    // One sign-in or sign-up at a time: false, and nothing started, while one runs.
    bool signIn(const QString &email, const QString &password, std::function<void(AuthResult)> done = {});
    bool signUp(const QString &email, const QString &password, std::function<void(AuthResult)> done = {});
    bool isSigningIn() const { return m_isSigningIn; }
    void signOut(std::function<void(bool)> done);

    // --- share rows ------------------------------------------------------------
    struct ShareStatus
    {
        bool succeeded = false;
        std::optional<SharedTimeline> row; // the year's shared row, when one exists
    };
    void checkShareStatus(const FileTimeline &timeline, std::function<void(ShareStatus)> done);
    // For the year tabs' badge: whether the year has a shared row; nothing after a
    // failure, which is not logged.
    void lookUpSharedStatus(const QUuid &timelineId, std::function<void(std::optional<bool>)> done);
    // Creates (or reuses) the year's shared row, stores a new share code, then
    // uploads the year's cards one by one. The code, or nothing after a failure.
    // One run per year: false, and nothing started, while the year's run goes on.
    bool makeTimelineShared(const FileTimeline &timeline, std::function<void(std::optional<QString>)> done = {});
    bool isMakingShared(const QUuid &timelineId) const { return m_makingShared.contains(timelineId); }
    // A new code for a shared year whose row has none. Nothing when the year has
    // no row or a request failed. One request per year at a time, as above.
    bool generateShareCode(const FileTimeline &timeline, std::function<void(std::optional<QString>)> done = {});
    bool isGeneratingShareCode(const QUuid &timelineId) const { return m_generatingCode.contains(timelineId); }

    // --- joining -----------------------------------------------------------------
    struct JoinResult
    {
        QString shareCode; // as sent
        std::optional<SharedTimeline> joined;
        bool notFound = false; // no shared year carries the code
        QString errorText;
    };
    // Joins by the code as given (the caller upper-cases it); after a join the
    // synchronisation runs and `synced` gets its result. One join at a time:
    // false, and nothing started, while one runs.
    bool joinTimeline(const QString &shareCode, std::function<void(JoinResult)> joined = {},
                      std::function<void(bool)> synced = {});
    bool isJoining() const { return m_isJoining; }

signals:
    void isSyncingChanged();
    // A synchronisation asked for by the timer, the activation, Sync Now or a
    // sign-in has ended (the window shows a failure).
    void manualSyncFinished(bool success);
    // Make Shared has shared the year (its row, its code and its cards are up).
    void timelineShared(const QUuid &timelineId);
    // One of the in-flight states below changed.
    void workInFlightChanged();
    void authFinished(const SharingController::AuthResult &result);
    // Make Shared ended: the code, or nothing and the failure's text.
    void makeSharedFinished(const QUuid &timelineId, const std::optional<QString> &code);
    // Show Code's request for a new code ended: the code, or nothing.
    void shareCodeGenerated(const QUuid &timelineId, const std::optional<QString> &code);
    void joinFinished(const SharingController::JoinResult &result);
    // The synchronisation after a join ended.
    void joinSyncFinished(const QString &joinedName, bool success);

private:
    struct SyncWaiter
    {
        SyncOrigin origin;
        std::function<void(bool)> done;
    };

    void startSyncRun(QList<SyncWaiter> waiters);
    void finishSyncRun(bool success);
    void setIsSyncing(bool value);
    // Sets one of the in-flight flags and tells the windows.
    void setInFlight(bool &flag, bool value);
    void setInFlight(QSet<QUuid> &years, const QUuid &id, bool value);

    QCoro::Task<void> runAuth(bool signUp, QString email, QString password, std::function<void(AuthResult)> done);
    QCoro::Task<void> runSignOut(std::function<void(bool)> done);
    QCoro::Task<void> runCheckShareStatus(FileTimeline timeline, std::function<void(ShareStatus)> done);
    QCoro::Task<void> runLookUp(QUuid timelineId, std::function<void(std::optional<bool>)> done);
    // Make Shared and Show Code's new code: one run per year at a time (the year
    // is in `inFlight` meanwhile). `request` makes the code; a failure is logged
    // after `failure`; then `done` gets the code, or nothing, and `announce`
    // signals it to the windows.
    using CodeRequest = QCoro::Task<std::optional<QString>> (SharingController::*)(FileTimeline);
    using CodeAnnouncement = void (SharingController::*)(const QUuid &, const std::optional<QString> &);
    bool startCodeRun(QSet<QUuid> SharingController::*inFlight, const FileTimeline &timeline, CodeRequest request,
                      QString failure, CodeAnnouncement announce, std::function<void(std::optional<QString>)> done);
    QCoro::Task<void> runCode(QSet<QUuid> SharingController::*inFlight, FileTimeline timeline, CodeRequest request,
                              QString failure, CodeAnnouncement announce,
                              std::function<void(std::optional<QString>)> done);
    // Make Shared's end: makeSharedFinished, then timelineShared when it shared.
    void announceShared(const QUuid &timelineId, const std::optional<QString> &code);
    // The code requests; each ends with nothing once the controller is gone.
    QCoro::Task<std::optional<QString>> makeShared(FileTimeline timeline);
    QCoro::Task<std::optional<QString>> newShareCode(FileTimeline timeline);
    QCoro::Task<void> runJoin(QString shareCode, std::function<void(JoinResult)> joined,
                              std::function<void(bool)> synced);

    QPointer<SupabaseManager> m_gateway;
    QPointer<SharedYearSync> m_sharedYearSync;
    Options m_options;
    ApplicationActivationSource *m_activationSource;
    QTimer *m_autoSyncTimer = nullptr;
    bool m_isSyncing = false;
    bool m_isSigningIn = false;
    bool m_isJoining = false;
    QSet<QUuid> m_makingShared;
    QSet<QUuid> m_generatingCode;
    QList<SyncWaiter> m_runWaiters;      // of the run in flight
    QList<SyncWaiter> m_followUpWaiters; // of the run that starts after it
};
