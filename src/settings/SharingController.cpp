/*
 * Runs the settings work that must outlive the settings window: shared-year synchronisation,
 * sign-in, sign-up and sign-out, share-status lookups, share codes and joining. Each piece of
 * account, share and join work is a coroutine against the gateway. After every co_await it checks
 * a QPointer to itself and stops quietly if the controller is gone. Flags and per-year sets record
 * running work and refuse a second start, and each change emits workInFlightChanged.
 * Synchronisations go through Options::manualSync. A sign-in or join that arrives during a run is
 * queued, and all queued requests start one combined run when the current one ends.
 */
#include "SharingController.h"

#include "ApplicationActivationSource.h"
#include "FileSystemDataManager.h"
#include "Handoff.h"
#include "SettingsLog.h"
#include "SupabaseManager.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <memory>

namespace {

// What a failure says to the user: a gateway error's plain message, else the
// exception's own text.
QString shownText(const std::exception &error)
{
    // Only a SupabaseError, found by dynamic_cast, shows its message(). Every other exception
    // shows its what() text.
    if (const auto *gatewayError = dynamic_cast<const SupabaseError *>(&error))
        return gatewayError->message();
    return QString::fromUtf8(error.what());
}

// What a failure says in the log, as a warning: a gateway error's description
// (its message and case; never a secret), else the exception's own text.
void logFailure(const QString &what, const std::exception &error)
{
    // `what` is a prefix such as "Error generating share code: ", and noquote keeps the joined
    // text unquoted in the log.
    qCWarning(lcSettings).noquote() << what + QString::fromUtf8(error.what());
}

} // namespace

SharingController::SharingController(FileSystemDataManager *store, SupabaseManager *gateway, QObject *parent)
    : SharingController(store, gateway, Options(), parent)
{
}

SharingController::SharingController(FileSystemDataManager *store, SupabaseManager *gateway, Options options,
                                     QObject *parent)
    : QObject(parent),
      m_gateway(gateway),
      m_options(std::move(options)),
      m_activationSource(m_options.activationSource ? m_options.activationSource
                                                    : ApplicationActivationSource::system())
{
    // The default reads m_sharedYearSync when it is called, so a setSharedYearSync made after
    // construction still takes effect. With none set, done(false) is called at once.
    if (!m_options.manualSync) {
        m_options.manualSync = [this](std::function<void(bool)> done) {
            if (m_sharedYearSync) {
                m_sharedYearSync->manualSync(std::move(done));
            } else {
                qCInfo(lcSettings).noquote() << QStringLiteral("No synchronisation of shared years to run");
                done(false);
            }
        };
    }
    if (!m_options.readCards) {
        // The store is held weakly. A read asked for after the store is destroyed replies nullopt,
        // which makeShared turns into an error.
        QPointer<FileSystemDataManager> target(store);
        m_options.readCards = [target](const FileTimeline &timeline, CardsReply reply) {
            if (target)
                target->readTimelineCards(timeline, std::move(reply));
            else
                reply(std::nullopt);
        };
    }
    // The timer is only created here. startAutoSyncTimer starts it, with a default interval of 30
    // minutes.
    m_autoSyncTimer = new QTimer(this);
    m_autoSyncTimer->setObjectName(QStringLiteral("autoSyncTimer"));
    m_autoSyncTimer->setInterval(m_options.autoSyncInterval);
    connect(m_autoSyncTimer, &QTimer::timeout, this, &SharingController::autoSyncTick);
}

SharingController::~SharingController() = default;

void SharingController::setSharedYearSync(SharedYearSync *sync)
{
    m_sharedYearSync = sync;
}

// MARK: - Synchronisation

bool SharingController::requestSync(SyncOrigin origin, std::function<void(bool)> done)
{
    // While a run is in flight, SignIn and Join are queued and report true. Timer, Activation and
    // SyncNow are dropped, false comes back and their done is never called.
    if (m_isSyncing) {
        if (origin == SyncOrigin::SignIn || origin == SyncOrigin::Join) {
            m_followUpWaiters.append({origin, std::move(done)});
            return true;
        }
        return false;
    }
    startSyncRun({{origin, std::move(done)}});
    return true;
}

void SharingController::startSyncRun(QList<SyncWaiter> waiters)
{
    // These waiters belong to this run. finishSyncRun hands all of them the same result.
    m_runWaiters = std::move(waiters);
    setIsSyncing(true);
    QPointer<SharingController> self(this);
    // The result is always taken up in a later turn of the event loop, even when
    // the store answers at once.
    m_options.manualSync([self](bool success) {
        QMetaObject::invokeMethod(
            self,
            [self, success] {
                if (self)
                    self->finishSyncRun(success);
            },
            Qt::QueuedConnection);
    });
}

void SharingController::finishSyncRun(bool success)
{
    // The finished waiters are taken out before a follow-up run replaces m_runWaiters. The
    // follow-up starts before those waiters are called, so isSyncing stays true with no
    // false-then-true flicker. Example: during a Timer run a SignIn and a Join arrive, and both
    // ride one follow-up run.
    const QList<SyncWaiter> finished = std::exchange(m_runWaiters, {});
    if (m_followUpWaiters.isEmpty())
        setIsSyncing(false);
    else
        startSyncRun(std::exchange(m_followUpWaiters, {}));

    // manualSyncFinished is emitted once per run, and only if some waiter was not a Join. A run
    // made only of joins reports through joinSyncFinished instead.
    bool reportToWindow = false;
    for (const SyncWaiter &waiter : finished) {
        if (waiter.origin != SyncOrigin::Join)
            reportToWindow = true;
        if (waiter.done)
            waiter.done(success);
    }
    if (reportToWindow)
        emit manualSyncFinished(success);
}

void SharingController::setIsSyncing(bool value)
{
    // The signal fires only on a real change, so repeated calls with the same value stay silent.
    if (m_isSyncing == value)
        return;
    m_isSyncing = value;
    emit isSyncingChanged();
}

void SharingController::setInFlight(bool &flag, bool value)
{
    if (flag == value)
        return;
    flag = value;
    emit workInFlightChanged();
}

// The set's membership is the state. Adding an id already present, or removing an absent one,
// emits nothing.
void SharingController::setInFlight(QSet<QUuid> &years, const QUuid &id, bool value)
{
    if (years.contains(id) == value)
        return;
    if (value)
        years.insert(id);
    else
        years.remove(id);
    emit workInFlightChanged();
}

void SharingController::startAutoSyncTimer()
{
    // Without a gateway, when signed out, or when the timer is already running, nothing happens,
    // so later showings do not restart the interval.
    if (!m_gateway || !m_gateway->isAuthenticated() || m_autoSyncTimer->isActive())
        return;
    m_autoSyncTimer->start();
}

void SharingController::autoSyncTick()
{
    // Sign-in is checked again on every tick. A tick during a run is dropped by requestSync.
    if (m_gateway && m_gateway->isAuthenticated())
        requestSync(SyncOrigin::Timer);
}

// MARK: - Accounts

bool SharingController::signIn(const QString &email, const QString &password, std::function<void(AuthResult)> done)
{
    // One flag guards both sign-in and sign-up, so neither can start while either runs.
    if (m_isSigningIn)
        return false;
    setInFlight(m_isSigningIn, true);
    runAuth(false, email, password, std::move(done));
    return true;
}

bool SharingController::signUp(const QString &email, const QString &password, std::function<void(AuthResult)> done)
{
    if (m_isSigningIn)
        return false;
    setInFlight(m_isSigningIn, true);
    runAuth(true, email, password, std::move(done));
    return true;
}

QCoro::Task<void> SharingController::runAuth(bool signUp, QString email, QString password,
                                             std::function<void(AuthResult)> done)
{
    QPointer<SharingController> self(this);
    AuthResult result;
    try {
        if (!m_gateway)
            throw SupabaseError(SupabaseError::Case::notConfigured);
        QPointer<SupabaseManager> gateway = m_gateway;
        if (signUp) {
            const SignUpResult outcome = co_await gateway->signUp(email, password);
            // Any sign-up answer other than signedIn is taken as a wait for confirmation.
            result.outcome =
                outcome == SignUpResult::signedIn ? AuthOutcome::SignedIn : AuthOutcome::ConfirmationPending;
        } else {
            co_await gateway->signIn(email, password);
            result.outcome = AuthOutcome::SignedIn;
        }
    } catch (const std::exception &error) {
        // outcome keeps its default Failed, so a failure needs only the text.
        result.errorText = shownText(error);
    }
    if (!self)
        co_return;
    // The flag is cleared before done, so the callback already sees isSigningIn false and may
    // start again.
    setInFlight(m_isSigningIn, false);
    if (done)
        done(result);
    emit authFinished(result);
    // The SignIn origin queues this pull behind a run in flight rather than dropping it.
    if (result.outcome == AuthOutcome::SignedIn)
        requestSync(SyncOrigin::SignIn);
}

void SharingController::signOut(std::function<void(bool)> done)
{
    runSignOut(std::move(done));
}

QCoro::Task<void> SharingController::runSignOut(std::function<void(bool)> done)
{
    QPointer<SharingController> self(this);
    bool succeeded = false;
    try {
        // With no gateway, nothing is awaited and done gets false.
        if (m_gateway) {
            co_await m_gateway->signOut();
            succeeded = true;
        }
    } catch (const std::exception &) {
        succeeded = false;
    }
    if (self && done)
        done(succeeded);
}

// MARK: - Share rows

void SharingController::checkShareStatus(const FileTimeline &timeline, std::function<void(ShareStatus)> done)
{
    runCheckShareStatus(timeline, std::move(done));
}

QCoro::Task<void> SharingController::runCheckShareStatus(FileTimeline timeline, std::function<void(ShareStatus)> done)
{
    QPointer<SharingController> self(this);
    ShareStatus status;
    try {
        if (!m_gateway)
            throw SupabaseError(SupabaseError::Case::notConfigured);
        status.row = co_await m_gateway->getSharedTimeline(timeline.id);
        // On failure succeeded stays false and row stays empty, and the error is logged.
        status.succeeded = true;
    } catch (const std::exception &error) {
        logFailure(QStringLiteral("Error checking timeline share status: "), error);
    }
    if (self && done)
        done(status);
}

void SharingController::lookUpSharedStatus(const QUuid &timelineId, std::function<void(std::optional<bool>)> done)
{
    runLookUp(timelineId, std::move(done));
}

QCoro::Task<void> SharingController::runLookUp(QUuid timelineId, std::function<void(std::optional<bool>)> done)
{
    QPointer<SharingController> self(this);
    std::optional<bool> shared;
    try {
        // The answer is true when the gateway has a row for the year and false when it has none.
        // It is nullopt with no gateway or after an exception.
        if (m_gateway)
            shared = (co_await m_gateway->getSharedTimeline(timelineId)).has_value();
    } catch (const std::exception &) {
        shared.reset();
    }
    if (self && done)
        done(shared);
}

bool SharingController::makeTimelineShared(const FileTimeline &timeline,
                                           std::function<void(std::optional<QString>)> done)
{
    return startCodeRun(&SharingController::m_makingShared, timeline, &SharingController::makeShared,
                        QStringLiteral("Error making timeline shared: "), &SharingController::announceShared,
                        std::move(done));
}

bool SharingController::generateShareCode(const FileTimeline &timeline,
                                          std::function<void(std::optional<QString>)> done)
{
    return startCodeRun(&SharingController::m_generatingCode, timeline, &SharingController::newShareCode,
                        QStringLiteral("Error generating share code: "), &SharingController::shareCodeGenerated,
                        std::move(done));
}

void SharingController::announceShared(const QUuid &timelineId, const std::optional<QString> &code)
{
    emit makeSharedFinished(timelineId, code);
    if (code)
        emit timelineShared(timelineId);
}

bool SharingController::startCodeRun(QSet<QUuid> SharingController::*inFlight, const FileTimeline &timeline,
                                     CodeRequest request, QString failure, CodeAnnouncement announce,
                                     std::function<void(std::optional<QString>)> done)
{
    // The member pointer picks m_makingShared or m_generatingCode. Because the sets are separate,
    // one year can run Make Shared and a new-code request at the same time.
    if ((this->*inFlight).contains(timeline.id))
        return false;
    setInFlight(this->*inFlight, timeline.id, true);
    runCode(inFlight, timeline, request, std::move(failure), announce, std::move(done));
    return true;
}

QCoro::Task<void> SharingController::runCode(QSet<QUuid> SharingController::*inFlight, FileTimeline timeline,
                                             CodeRequest request, QString failure, CodeAnnouncement announce,
                                             std::function<void(std::optional<QString>)> done)
{
    QPointer<SharingController> self(this);
    std::optional<QString> code;
    try {
        // An exception from the request leaves code empty and is logged with the `failure` prefix.
        code = co_await (this->*request)(timeline);
    } catch (const std::exception &error) {
        logFailure(failure, error);
    }
    if (!self)
        co_return;
    // The year leaves its set before done and the announcement run, so either can start the work
    // again.
    setInFlight(this->*inFlight, timeline.id, false);
    if (done)
        done(code);
    (this->*announce)(timeline.id, code);
}

QCoro::Task<std::optional<QString>> SharingController::makeShared(FileTimeline timeline)
{
    QPointer<SharingController> self(this);
    const auto gatewayGone = [] { return SupabaseError(SupabaseError::Case::notConfigured); };
    if (!m_gateway)
        throw gatewayGone();
    const SharedTimeline row = co_await m_gateway->createSharedTimeline(timeline);
    if (!self)
        co_return std::nullopt;
    // m_gateway is a QPointer and may have become null during the await, so it is checked again
    // before each use.
    if (!m_gateway)
        throw gatewayGone();
    const QString newCode = co_await m_gateway->generateShareCode(row.id);
    if (!self)
        co_return std::nullopt;

    // This year's cards, read apart from the cards the window shows; the
    // upload starts no sooner than the wait after asking for them.
    Handoff<std::optional<QList<CardFileContent>>> read;
    // The reply may come at any time. It is passed to `read`, which is awaited only after the
    // sleep, so reading and waiting overlap.
    m_options.readCards(timeline, [sender = read.sender()](std::optional<QList<CardFileContent>> cards) {
        sender.send(QCoreApplication::instance(), std::move(cards));
    });
    // The upload starts after both makeSharedWait (500 ms by default) and the read have ended,
    // whichever takes longer.
    co_await QCoro::sleepFor(m_options.makeSharedWait);
    const std::optional<QList<CardFileContent>> cards = co_await read;
    if (!self)
        co_return std::nullopt;
    // A failed read ends the run with an error and no code, even though the row and a code were
    // already created.
    if (!cards)
        throw SupabaseError(SupabaseError::Case::invalidResponse,
                            QStringLiteral("The year's cards could not be read."));
    // Cards are uploaded one at a time. An exception from any upload skips the rest, and the code
    // is not returned.
    for (const CardFileContent &card : *cards) {
        if (!m_gateway)
            throw gatewayGone();
        co_await m_gateway->syncCard(card, timeline.id);
        if (!self)
            co_return std::nullopt;
    }
    co_return newCode;
}

QCoro::Task<std::optional<QString>> SharingController::newShareCode(FileTimeline timeline)
{
    QPointer<SharingController> self(this);
    if (!m_gateway)
        throw SupabaseError(SupabaseError::Case::notConfigured);
    const std::optional<SharedTimeline> row = co_await m_gateway->getSharedTimeline(timeline.id);
    // A year without a shared row gives nothing without an exception, so nothing is logged.
    if (!row || !self || !m_gateway)
        co_return std::nullopt;
    co_return co_await m_gateway->generateShareCode(row->id);
}

// MARK: - Joining

bool SharingController::joinTimeline(const QString &shareCode, std::function<void(JoinResult)> joined,
                                     std::function<void(bool)> synced)
{
    if (m_isJoining)
        return false;
    setInFlight(m_isJoining, true);
    runJoin(shareCode, std::move(joined), std::move(synced));
    return true;
}

QCoro::Task<void> SharingController::runJoin(QString shareCode, std::function<void(JoinResult)> joined,
                                             std::function<void(bool)> synced)
{
    QPointer<SharingController> self(this);
    JoinResult result;
    result.shareCode = shareCode;
    try {
        if (!m_gateway)
            throw SupabaseError(SupabaseError::Case::notConfigured);
        result.joined = co_await m_gateway->joinTimeline(shareCode);
    } catch (const SupabaseError &error) {
        result.notFound = error.errorCase() == SupabaseError::Case::timelineNotFound;
        result.errorText = shownText(error);
    } catch (const std::exception &error) {
        result.errorText = shownText(error);
    }
    if (!self)
        co_return;
    // The flag is cleared before `joined` and joinFinished, so a new join can start from either of
    // them.
    setInFlight(m_isJoining, false);
    if (joined)
        joined(result);
    emit joinFinished(result);
    if (!result.joined)
        co_return;
    const QString name = result.joined->name;
    // Only a successful join asks for a pull, and the Join origin queues it behind a run in
    // flight. `synced` is called even if the controller is gone, but joinSyncFinished is emitted
    // only while it lives.
    requestSync(SyncOrigin::Join, [self, name, synced = std::move(synced)](bool success) {
        if (synced)
            synced(success);
        if (self)
            emit self->joinSyncFinished(name, success);
    });
}
