/*
 * Gateway between the app and the sharing backend. It holds the signed-in session, restores it
 * from a SecretStore at start, and publishes who is signed in through change signals. Every table
 * call goes through `authorized`, which fetches a token, refreshing it near expiry, and retries
 * once after an expired-token refusal; all concurrent refreshes share one RefreshState.
 * Shared-year calls insert, select and update rows and join years through an RPC. Card rows are
 * read in pages sized from the largest row seen so far, with the next page requested while the
 * current one is decoded and taken.
 */
#include "SupabaseManager.h"

#include "AuthClient.h"
#include "AuthSession.h"
#include "BackendErrors.h"
#include "BackendHttp.h"
#include "CardFileContent.h"
#include "CardRowsDecoder.h"
#include "DepthLimitedJson.h"
#include "FileTimeline.h"
#include "GatewayLog.h"
#include "Handoff.h"
#include "KeychainSecretStore.h"
#include "PoolTask.h"
#include "RecordCoding.h"
#include "SupportedLanguage.h"
#include "TableClient.h"
#include "TimelineCollaborator.h"
#include "WeekCalendar.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <variant>

using Case = SupabaseError::Case;

namespace {

// Prefix for this gateway's own log lines.
const QString kTag = QStringLiteral("[SupabaseManager] ");
// A session with less than this left is refreshed before it is used.
constexpr qint64 refreshMarginSeconds = 60;
// Answers from this size on are decoded on a worker thread, and request bodies
// with a picture of this size on are written there.
constexpr qsizetype workerDecodeBytes = 256 * 1024;
// Share-code collisions are retried this many times with a fresh code.
constexpr int shareCodeAttempts = 3;

// Backend table names used by the calls below.
const QString kSharedTimelines = QStringLiteral("shared_timelines");
const QString kCollaborators = QStringLiteral("timeline_collaborators");
const QString kSyncCards = QStringLiteral("sync_cards");

// Lowercase hyphenated UUID text without braces, used for the card-row filters.
QString lower(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toLower();
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The rows of an answer that must be a JSON array of objects; throws SupabaseError.
template <typename Record>
QList<Record> decodeRowsNow(const QByteArray &body)
{
    // A body that does not parse, or is nested too deeply, becomes an empty document and then
    // fails the array check below.
    const QJsonDocument document = DepthLimitedJson::parse(body).value_or(QJsonDocument());
    if (!document.isArray())
        RecordCoding::fail(QStringLiteral("the answer is not a list of rows"));
    const QJsonArray array = document.array();
    QList<Record> rows;
    rows.reserve(array.size());
    for (const QJsonValue &value : array) {
        if (!value.isObject())
            RecordCoding::fail(QStringLiteral("a row is not an object"));
        // fromJson throws on the first bad row, so a single malformed row fails the whole answer.
        rows.append(Record::fromJson(value.toObject()));
    }
    return rows;
}

// Large answers (a year of cards with pictures) are decoded off the main thread;
// the answer's bytes are released there too.
template <typename Record>
QCoro::Task<QList<Record>> decodeRows(QByteArray body)
{
    // With 256 KiB as the threshold, a 100 KiB answer is decoded right here and a 300 KiB one goes
    // to the pool.
    if (body.size() < workerDecodeBytes)
        co_return decodeRowsNow<Record>(body);
    using Outcome = std::variant<QList<Record>, SupabaseError>;
    // Held through a shared pointer so the job can be copied while all copies point at the same
    // buffer, and the bytes are not duplicated.
    auto bytes = std::make_shared<QByteArray>(std::move(body));
    auto work = [bytes]() -> Outcome {
        // Moved out inside the job, so the buffer is freed on the worker when `local` goes out of
        // scope.
        const QByteArray local = std::move(*bytes);
        try {
            return decodeRowsNow<Record>(local);
        } catch (const SupabaseError &error) {
            // The error comes back as a value in the variant and is thrown again on the caller's
            // side below.
            return error;
        }
    };
    Outcome outcome = co_await onPool<Outcome>(std::move(work));
    if (auto *error = std::get_if<SupabaseError>(&outcome))
        throw SupabaseError(*error);
    QList<Record> rows = std::move(std::get<QList<Record>>(outcome));
    co_return rows;
}

// The card rows of a year: a large answer (pictures) goes to a worker, where it is
// decoded without a JSON document and released as it is read.
QCoro::Task<CardRowsDecoder::Rows> decodeCardRows(QByteArray body)
{
    // The same size rule as decodeRows; a small answer is decoded here, on the calling thread.
    if (body.size() < workerDecodeBytes)
        co_return CardRowsDecoder::decodeRows(std::move(body));
    using Outcome = std::variant<CardRowsDecoder::Rows, SupabaseError>;
    // Held by the job alone, so that the decoder owns the one copy of the bytes.
    auto bytes = std::make_shared<QByteArray>(std::move(body));
    auto work = [bytes]() -> Outcome {
        try {
            return CardRowsDecoder::decodeRows(std::move(*bytes));
        } catch (const SupabaseError &error) {
            return error;
        }
    };
    Outcome outcome = co_await onPool<Outcome>(std::move(work));
    if (auto *error = std::get_if<SupabaseError>(&outcome))
        throw SupabaseError(*error);
    CardRowsDecoder::Rows rows = std::move(std::get<CardRowsDecoder::Rows>(outcome));
    co_return rows;
}

// Card rows that are not each after the one before, in id order: a page keyed
// from them could go round for ever.
[[noreturn]] void rowsOutOfOrder()
{
    RecordCoding::fail(QStringLiteral("the card rows did not come in the order asked for"));
}

} // namespace

// One refresh in progress, shared by every caller that asked for it while it ran.
struct SupabaseManager::RefreshState
{
    // Every caller awaiting the refresh, resumed through the event loop once it ends.
    QList<Handoff<bool>::Sender> waiting;
    bool finished = false;
    // Set when the refresh failed; each waiting caller rethrows it.
    std::exception_ptr error;
};

// Missing options are filled with defaults: the system keychain and the system week calendar.
SupabaseManager::SupabaseManager(Options options, QObject *parent) : QObject(parent), m_options(std::move(options))
{
    qRegisterMetaType<AuthUser>();
    if (!m_options.secretStore)
        m_options.secretStore = std::make_shared<KeychainSecretStore>();
    if (!m_options.calendar)
        m_options.calendar = WeekCalendar::system();
    // Created before the auth and table clients, which are given a reference to it.
    m_http = std::make_unique<BackendHttp>(m_options.configuration, m_options.makeNetwork, m_options.networkThreads);
    if (m_options.exchangeDeadline)
        m_http->exchangeDeadline = *m_options.exchangeDeadline;
    m_auth = std::make_unique<AuthClient>(*m_http);
    m_tables = std::make_unique<TableClient>(*m_http);

    if (!isConfigured())
        qCInfo(lcGateway).noquote() << kTag + QStringLiteral("Sharing is not configured; Plenwick runs local-only.");
    if (m_options.restoreSession) {
        // Until the restore has ended the user counts as signed out. It starts from
        // the event loop, so nothing is published while the gateway is being made.
        m_restoring = true;
        // A zero-delay timer, so `checkSession` first runs once the event loop turns, after the
        // constructor and the caller's signal connections are done.
        QTimer::singleShot(0, this, [this] { checkSession(); });
    }
}

SupabaseManager::~SupabaseManager() = default;

// Built on the first call and kept for the program's life; its parent is the application object,
// so the first call needs that object to exist already.
SupabaseManager *SupabaseManager::shared()
{
    // The function-local static is initialised once, even if the first calls come from several
    // threads.
    static SupabaseManager *instance = [] {
        Options options;
        options.configuration = BackendConfiguration::fromBuildSettings();
        options.secretStore = std::make_shared<KeychainSecretStore>();
        return new SupabaseManager(std::move(options), QCoreApplication::instance());
    }();
    return instance;
}

bool SupabaseManager::isConfigured() const
{
    return m_options.configuration.isUsable();
}

QString SupabaseManager::sessionKey() const
{
    // Keyed by the backend's host, so builds aimed at different backends keep separate stored
    // sessions.
    return QStringLiteral("session@") + m_options.configuration.hostKey();
}

QDateTime SupabaseManager::now() const
{
    return m_options.clock.now();
}

void SupabaseManager::requireConfigured() const
{
    if (!isConfigured())
        throw SupabaseError(Case::notConfigured);
}

QUuid SupabaseManager::requireUser() const
{
    // Every one of these must hold: a usable configuration, the published signed-in flag, a known
    // user and a session in memory; otherwise notAuthenticated.
    if (!isConfigured() || !m_isAuthenticated || m_currentUser.isNull() || !m_session)
        throw SupabaseError(Case::notAuthenticated);
    return m_currentUser.id;
}

void SupabaseManager::publishSignedIn(const AuthUser &user)
{
    // Each signal is emitted only when its value really changes, so a repeated call with the same
    // user emits nothing.
    if (!(m_currentUser == user)) {
        m_currentUser = user;
        emit currentUserChanged();
    }
    if (!m_isAuthenticated) {
        m_isAuthenticated = true;
        emit isAuthenticatedChanged();
    }
}

void SupabaseManager::publishSignedOut()
{
    if (!m_currentUser.isNull()) {
        m_currentUser = AuthUser();
        emit currentUserChanged();
    }
    if (m_isAuthenticated) {
        m_isAuthenticated = false;
        emit isAuthenticatedChanged();
    }
}

// --- session -----------------------------------------------------------------

QCoro::Task<void> SupabaseManager::checkSession()
{
    // Every path below ends through `finish`, so `sessionRestoreFinished` is emitted exactly once
    // for each `checkSession` run.
    auto finish = [this] {
        m_restoring = false;
        emit sessionRestoreFinished();
    };
    if (!isConfigured()) {
        finish();
        co_return;
    }
    const SecretStore::ReadResult stored = co_await m_options.secretStore->read(sessionKey());
    // The keychain read is awaited, so a sign-in may have finished meanwhile; that newer session
    // wins and the stored one is ignored.
    if (m_session || m_isAuthenticated) { // signed in meanwhile: that decides
        finish();
        co_return;
    }
    if (stored.status != SecretStore::Status::ok) {
        qCInfo(lcGateway).noquote() << QStringLiteral("No active session: ")
                + (stored.status == SecretStore::Status::notFound ? QStringLiteral("no stored session")
                                                                  : QStringLiteral("the keychain is not available"));
        finish();
        co_return;
    }
    // An item that does not decode is removed, so the next launch does not read it again.
    const auto session = AuthSession::fromStoredJson(stored.value);
    if (!session) {
        qCInfo(lcGateway).noquote() << QStringLiteral("No active session: the stored session is unreadable");
        co_await m_options.secretStore->remove(sessionKey());
        finish();
        co_return;
    }
    m_session = std::make_unique<AuthSession>(*session);
    // A session with 45 seconds left is refreshed first; one with 10 minutes left is published as
    // signed in straight away.
    if (now().secsTo(session->expiresAt) > refreshMarginSeconds) {
        publishSignedIn(session->user);
        finish();
        co_return;
    }
    QString failure;
    try {
        co_await refreshSession();
    } catch (const SupabaseError &error) {
        failure = error.message();
    }
    // `m_session` is checked too, because a rejected refresh has already dropped it.
    if (failure.isEmpty() && m_session) {
        publishSignedIn(m_session->user);
    } else {
        // A rejected refresh has already removed the item; a network failure keeps it
        // for the next launch, but this run starts signed out.
        qCInfo(lcGateway).noquote() << QStringLiteral("No active session: ") + failure;
        // A sign-in that completed during the refresh keeps its own session.
        if (!m_isAuthenticated)
            m_session.reset();
    }
    finish();
}

QCoro::Task<void> SupabaseManager::storeSession(AuthSession session)
{
    // A keychain failure is logged once per run and is not thrown; the session then lives in
    // memory only.
    const SecretStore::Status status = co_await m_options.secretStore->write(sessionKey(), session.toStoredJson());
    if (status != SecretStore::Status::ok && !m_keychainWarned) {
        m_keychainWarned = true;
        qCInfo(lcGateway).noquote() << kTag
                + QStringLiteral("The keychain is not available; the session is kept for this run only.");
    }
}

QCoro::Task<void> SupabaseManager::forgetSession()
{
    // The in-memory session goes first, so any caller that runs during the keychain removal
    // already finds no session.
    m_session.reset();
    co_await m_options.secretStore->remove(sessionKey());
}

bool SupabaseManager::holdsSessionOf(const QUuid &user) const
{
    return m_session && !user.isNull() && m_session->user.id == user;
}

QCoro::Task<QByteArray> SupabaseManager::accessTokenForRequest(std::optional<QUuid> user)
{
    // A caller bound to a particular user fails when the session now held belongs to someone else.
    if (user && !holdsSessionOf(*user))
        throw SupabaseError(Case::notAuthenticated);
    // With no session and no user asked for, an empty token is returned; `authorized` never
    // retries such a call.
    if (!m_session)
        co_return QByteArray();
    // Refreshes while less than 60 seconds remain, including after the token has already expired.
    if (now().secsTo(m_session->expiresAt) < refreshMarginSeconds)
        co_await refreshSession();
    // The session may have ended, or another taken its place, meanwhile.
    if (!m_session || (user && !holdsSessionOf(*user)))
        throw SupabaseError(Case::notAuthenticated);
    // A copy: co_return of a non-const lvalue moves from it in this QCoro version.
    co_return QByteArray(m_session->accessToken);
}

QCoro::Task<void> SupabaseManager::refreshSession()
{
    // Single flight: the first caller starts the refresh, and every later caller joins the same
    // state until it ends.
    std::shared_ptr<RefreshState> state = m_refresh;
    if (!state) {
        if (!m_session)
            throw SupabaseError(Case::notAuthenticated);
        state = std::make_shared<RefreshState>();
        m_refresh = state;
        // Not awaited here: the refresh runs on while this caller, like every other, waits on its
        // own Handoff.
        runRefresh(state, m_session->refreshToken); // runs on; every caller awaits its end
    }
    // A refresh that has already finished is not waited on; its result is read directly.
    if (!state->finished) {
        Handoff<bool> ended;
        state->waiting.append(ended.sender());
        co_await ended;
    }
    // Each waiter rethrows the same failure: notAuthenticated for a rejected token, or the
    // original error otherwise.
    if (state->error)
        std::rethrow_exception(state->error);
}

QCoro::Task<void> SupabaseManager::runRefresh(std::shared_ptr<RefreshState> state, QByteArray refreshToken)
{
    std::optional<AuthSession> renewed;
    std::optional<SupabaseError> failure;
    try {
        renewed = co_await m_auth->refresh(refreshToken, now());
    } catch (const SupabaseError &error) {
        failure = error;
    }
    // False when the session was signed out or replaced while the request was in flight; the
    // result must then leave the current session untouched.
    const bool sameSession = m_session && m_session->refreshToken == refreshToken;
    if (renewed) {
        if (sameSession) {
            // The rotated token is in the keychain before anything uses it.
            co_await storeSession(*renewed);
            // Checked again because storing awaits too, and the session may have changed during
            // that await as well.
            if (m_session && m_session->refreshToken == refreshToken) {
                *m_session = *renewed;
                if (m_isAuthenticated)
                    publishSignedIn(renewed->user);
            }
        }
    } else {
        const int status = failure->httpStatus();
        // 400 and 401 count as rejection and sign the user out; 429, a 5xx or a status of 0 (no
        // answer) keep the session for a later try.
        const bool rejected = status >= 400 && status < 500 && status != 429;
        if (rejected) {
            qCInfo(lcGateway).noquote() << kTag
                    + QStringLiteral("The session was not renewed (%1 %2); signing out.")
                          .arg(QString::number(status), failure->serverCode());
            if (sameSession) {
                co_await forgetSession();
                publishSignedOut();
            }
            // Waiters see notAuthenticated, whatever code the server sent.
            state->error = std::make_exception_ptr(SupabaseError(Case::notAuthenticated));
        } else {
            state->error = std::make_exception_ptr(*failure);
        }
    }
    // Marked finished and cleared from `m_refresh` before waking anyone, so a woken caller reads
    // the outcome and the next refresh starts a fresh state.
    state->finished = true;
    if (m_refresh == state)
        m_refresh.reset();
    // The list is swapped out first, so nothing can be added to it while the waiters are woken.
    for (const Handoff<bool>::Sender &waiter : std::exchange(state->waiting, {}))
        waiter.send(this, true);
}

namespace {

using CallOutcome = std::variant<QByteArray, SupabaseError>;
// Table calls are built as named values before they are awaited: GCC 12 destroys
// temporaries of a co_await expression twice.
using ApiCall = std::function<QCoro::Task<QByteArray>(QByteArray)>;

// The body of a finished call, or the SupabaseError it threw.
QCoro::Task<CallOutcome> capture(QCoro::Task<QByteArray> task)
{
    std::optional<SupabaseError> failure;
    QByteArray body;
    try {
        body = co_await std::move(task);
    } catch (const SupabaseError &error) {
        failure = error;
    }
    if (failure)
        co_return CallOutcome(*failure);
    co_return CallOutcome(std::move(body));
}

// Awaits one call with the given token and returns its body or its SupabaseError as a value, so
// the caller can examine the error before deciding what to throw.
QCoro::Task<CallOutcome> attempt(std::function<QCoro::Task<QByteArray>(QByteArray)> call, QByteArray token)
{
    std::optional<SupabaseError> failure;
    QByteArray body;
    try {
        body = co_await call(token);
    } catch (const SupabaseError &error) {
        failure = error;
    }
    if (failure)
        co_return CallOutcome(*failure);
    co_return CallOutcome(std::move(body));
}

} // namespace

QCoro::Task<QByteArray> SupabaseManager::authorized(std::function<QCoro::Task<QByteArray>(QByteArray)> call,
                                                    std::optional<QUuid> user)
{
    // Token first; a user-bound call fails here if that user's session is not the one held.
    const QByteArray token = co_await accessTokenForRequest(user);
    CallOutcome first = co_await attempt(call, token);
    if (auto *body = std::get_if<QByteArray>(&first))
        co_return QByteArray(std::move(*body));
    // Only an expired-token refusal of a request that carried a token gets another try; every
    // other error is thrown as it stands.
    const SupabaseError error = std::get<SupabaseError>(first);
    if (token.isEmpty() || !BackendErrors::isExpiredToken(error))
        throw error;
    // The token was refused as expired or invalid: one refresh (unless another
    // caller has already renewed it), one more try.
    if (m_session && m_session->accessToken == token)
        co_await refreshSession();
    // The refresh awaits and may sign out, or the session may now belong to another user.
    if (!m_session || (user && !holdsSessionOf(*user)))
        throw SupabaseError(Case::notAuthenticated);
    const QByteArray renewed = m_session->accessToken;
    // The second try is the last: whatever error it throws reaches the caller unchanged.
    co_return co_await call(renewed);
}

// --- accounts ----------------------------------------------------------------

QCoro::Task<void> SupabaseManager::signIn(QString email, QString password)
{
    requireConfigured();
    // A failed sign-in throws before anything is stored or published.
    AuthSession session = co_await m_auth->signIn(email, password, now());
    co_await adoptSession(std::move(session));
}

QCoro::Task<void> SupabaseManager::adoptSession(AuthSession session)
{
    // Written to the keychain before it is held and published, so a signed-in state is never shown
    // for a session that was not yet written.
    co_await storeSession(session);
    m_session = std::make_unique<AuthSession>(session);
    publishSignedIn(session.user);
}

namespace {

// The lines that follow a failed sign-up's first line.
void logAccountFailure(const QString &firstLine, const SupabaseError &error)
{
    qCWarning(lcGateway).noquote() << firstLine + error.description();
    qCWarning(lcGateway).noquote() << QStringLiteral("❌ Error type: SupabaseError");
    qCWarning(lcGateway).noquote() << QStringLiteral("❌ Error description: ") + error.message();
}

} // namespace

QCoro::Task<SignUpResult> SupabaseManager::signUp(QString email, QString password)
{
    requireConfigured();
    qCInfo(lcGateway).noquote() << QStringLiteral("🔐 SupabaseManager: Attempting sign up for email: ") + email;
    qCInfo(lcGateway).noquote() << QStringLiteral("🌐 Using Supabase URL: ")
            + m_options.configuration.baseUrl().toString();
    // Failures are logged and then rethrown unchanged.
    AuthClient::SignUpAnswer answer;
    try {
        answer = co_await m_auth->signUp(email, password, now());
    } catch (const SupabaseError &error) {
        logAccountFailure(QStringLiteral("❌ Sign up failed with error: "), error);
        throw;
    }
    qCInfo(lcGateway).noquote() << QStringLiteral("✅ Sign up successful! User ID: ") + uuidText(answer.user.id);
    // An answer without a session means the account waits for confirmation; no session is stored
    // or published.
    if (!answer.session) {
        // The address must be confirmed first; nothing is stored and nobody is signed in.
        qCInfo(lcGateway).noquote() << kTag + QStringLiteral("The account waits for e-mail confirmation.");
        co_return SignUpResult::confirmationPending;
    }
    co_await adoptSession(std::move(*answer.session));
    co_return SignUpResult::signedIn;
}

QCoro::Task<void> SupabaseManager::signInAnonymously()
{
    requireConfigured();
    qCInfo(lcGateway).noquote() << QStringLiteral("🔐 SupabaseManager: Attempting anonymous sign in");
    qCInfo(lcGateway).noquote() << QStringLiteral("🌐 Using Supabase URL: ")
            + m_options.configuration.baseUrl().toString();
    std::optional<AuthSession> session;
    try {
        session = co_await m_auth->signUpAnonymously(now());
    } catch (const SupabaseError &error) {
        logAccountFailure(QStringLiteral("❌ Anonymous sign in failed with error: "), error);
        throw;
    }
    qCInfo(lcGateway).noquote() << QStringLiteral("✅ Anonymous sign in successful! User ID: ")
            + uuidText(session->user.id);
    // The session is stored and published exactly as a normal sign-in would do it.
    co_await adoptSession(std::move(*session));
}

QCoro::Task<void> SupabaseManager::signOut()
{
    // With no session there is nothing to revoke on the server; only the published state is
    // cleared.
    if (!m_session) {
        publishSignedOut();
        co_return;
    }
    // The server must accept the token for the sign-out to take effect there, so a token about to
    // expire is refreshed first.
    if (now().secsTo(m_session->expiresAt) < refreshMarginSeconds) {
        // A fresh token lets the global sign-out reach the server; failure is ignored.
        try {
            co_await refreshSession();
        } catch (const SupabaseError &) {
        }
        if (!m_session) { // the refresh was rejected: already signed out
            publishSignedOut();
            co_return;
        }
    }
    const int status = co_await m_auth->logout(m_session->accessToken);
    // 200 and 204 mean signed out; 401, 403 and 404 mean the server no longer knows the session,
    // which is treated the same way. Any other status keeps the session and throws.
    if (status == 204 || status == 200 || status == 401 || status == 403 || status == 404) {
        co_await forgetSession();
        publishSignedOut();
        co_return;
    }
    throw SupabaseError(Case::server,
                        QStringLiteral("The sharing service could not sign you out (status %1).").arg(status), status);
}

// --- shared years --------------------------------------------------------------

QCoro::Task<std::optional<SharedTimeline>> SupabaseManager::getSharedTimeline(QUuid timelineId,
                                                                              std::optional<QUuid> asUser)
{
    // An unconfigured build reports notAuthenticated here, not notConfigured.
    if (!isConfigured())
        throw SupabaseError(Case::notAuthenticated);
    // With a user given, the call is made only for that signed-in user; without one it runs with
    // whatever token is held, or none.
    if (asUser && requireUser() != *asUser)
        throw SupabaseError(Case::notAuthenticated);
    const ApiCall call = [this, timelineId](QByteArray bearer) {
        return m_tables->select(kSharedTimelines,
                                {TableClient::eq(QStringLiteral("timeline_id"), uuidText(timelineId))}, bearer);
    };
    const QByteArray body = co_await authorized(call, asUser);
    const QList<SharedTimeline> rows = co_await decodeRows<SharedTimeline>(body);
    if (rows.isEmpty())
        co_return std::nullopt;
    // Only the first row is returned when several match the local year id.
    co_return rows.first();
}

QCoro::Task<QList<QUuid>> SupabaseManager::fetchCollaboratedTimelineIds()
{
    const QUuid user = requireUser();
    const ApiCall call = [this, user](QByteArray bearer) {
        return m_tables->select(kCollaborators, {TableClient::eq(QStringLiteral("user_id"), uuidText(user))}, bearer);
    };
    // Each user-bound call fails with notAuthenticated if the session changes to another user in
    // between.
    const QByteArray body = co_await authorized(call, user);
    const QList<TimelineCollaborator> rows = co_await decodeRows<TimelineCollaborator>(body);
    QList<QUuid> ids;
    for (const TimelineCollaborator &row : rows)
        ids.append(row.sharedTimelineId);
    co_return ids;
}

QCoro::Task<QList<SharedTimeline>> SupabaseManager::fetchSharedTimelines()
{
    const QUuid user = requireUser();
    qCInfo(lcGateway).noquote() << QStringLiteral("📥 SupabaseManager: Fetching shared timelines for user: ")
            + uuidText(user);
    const ApiCall call = [this, user](QByteArray bearer) {
        return m_tables->select(kSharedTimelines, {TableClient::eq(QStringLiteral("owner_id"), uuidText(user))},
                                bearer);
    };
    const QByteArray ownedBody = co_await authorized(call, user);
    const QList<SharedTimeline> owned = co_await decodeRows<SharedTimeline>(ownedBody);

    // Awaited after the owned rows, so a failure here throws away the owned rows too.
    const QList<QUuid> joinedIds = co_await fetchCollaboratedTimelineIds();
    QList<SharedTimeline> joined;
    // Years the user owns and has also joined are fetched twice; the merge below keeps a single
    // copy of each.
    if (!joinedIds.isEmpty()) { // in.() matches nothing: no request needed
        QStringList texts;
        for (const QUuid &id : joinedIds)
            texts << uuidText(id);
        const ApiCall call = [this, texts](QByteArray bearer) {
            return m_tables->select(kSharedTimelines, {TableClient::in(QStringLiteral("id"), texts)}, bearer);
        };
        const QByteArray joinedBody = co_await authorized(call, user);
        joined = co_await decodeRows<SharedTimeline>(joinedBody);
    }

    QList<SharedTimeline> result;
    QSet<QUuid> seen;
    // Owned rows come first in their answer order, followed by joined rows not already seen, with
    // each row id taken only once.
    for (const QList<SharedTimeline> *list : std::initializer_list<const QList<SharedTimeline> *>{&owned, &joined}) {
        for (const SharedTimeline &row : *list) {
            if (!seen.contains(row.id)) {
                seen.insert(row.id);
                result.append(row);
            }
        }
    }
    qCInfo(lcGateway).noquote() << QStringLiteral("✅ Found %1 shared timelines for user").arg(result.size());
    co_return result;
}

QCoro::Task<SharedTimeline> SupabaseManager::createSharedTimeline(FileTimeline timeline)
{
    qCInfo(lcGateway).noquote() << QStringLiteral("📝 SupabaseManager: Creating shared timeline for ") + timeline.name;
    QUuid user;
    try {
        user = requireUser();
    } catch (const SupabaseError &) {
        qCWarning(lcGateway).noquote() << QStringLiteral("❌ Not authenticated");
        throw;
    }
    // Reuses the row already made for this local year instead of inserting a second one.
    const std::optional<SharedTimeline> existing = co_await getSharedTimeline(timeline.id, user);
    if (existing) {
        qCInfo(lcGateway).noquote() << QStringLiteral("✅ Found existing shared timeline, reusing it");
        co_return SharedTimeline(*existing);
    }
    qCInfo(lcGateway).noquote() << QStringLiteral("👤 Creating shared timeline for user: ") + uuidText(user);

    SharedTimeline row;
    // The row id is made on the client; the insert sends it along with the rest of the row.
    row.id = QUuid::createUuid();
    row.timelineId = timeline.id;
    row.name = timeline.name;
    row.year = timeline.year;
    // Stored as the language's raw value, one of the codes the row type documents.
    row.language = SupportedLanguages::rawValue(timeline.language);
    row.ownerId = user;
    row.isPublic = false;
    row.createdAt = now();
    row.updatedAt = now();

    qCInfo(lcGateway).noquote() << QStringLiteral("💾 Inserting shared timeline into database...");
    const QByteArray payload = compact(row.toJson());
    const ApiCall call = [this, payload](QByteArray bearer) {
        return m_tables->insert(kSharedTimelines, payload, TableClient::Return::representation, bearer);
    };
    QCoro::Task<QByteArray> pending = authorized(call, user);
    CallOutcome outcome = co_await capture(std::move(pending));
    if (auto *error = std::get_if<SupabaseError>(&outcome)) {
        // 23505 is PostgreSQL's unique-violation state; any other error is logged and rethrown.
        if (error->serverCode() != QLatin1String("23505")) {
            qCWarning(lcGateway).noquote()
                << QStringLiteral("❌ Error creating shared timeline: ") + error->description();
            throw SupabaseError(*error);
        }
        // Another device shared the same year meanwhile: its row is the year's row.
        const std::optional<SharedTimeline> other = co_await getSharedTimeline(timeline.id, user);
        // The conflicting row is not visible to this user, so this is reported as
        // permissionDenied.
        if (!other)
            throw SupabaseError(Case::permissionDenied);
        qCInfo(lcGateway).noquote() << QStringLiteral("✅ Found existing shared timeline, reusing it");
        co_return SharedTimeline(*other);
    }
    // The row is written; an answer that does not read as it is still a failure.
    QList<SharedTimeline> inserted;
    std::optional<SupabaseError> unreadable;
    try {
        // The insert asked for the row back; anything other than exactly one decodable row counts
        // as a failure, even though the row has been written.
        inserted = decodeRowsNow<SharedTimeline>(std::get<QByteArray>(outcome));
        if (inserted.size() != 1)
            RecordCoding::fail(QStringLiteral("the new shared year did not come back"));
    } catch (const SupabaseError &error) {
        unreadable = error;
    }
    if (unreadable) {
        qCWarning(lcGateway).noquote() << QStringLiteral("❌ Error creating shared timeline: ")
                + unreadable->description();
        throw SupabaseError(*unreadable);
    }
    qCInfo(lcGateway).noquote() << QStringLiteral("✅ Shared timeline created with ID: ")
            + uuidText(inserted.first().id);
    co_return SharedTimeline(inserted.first());
}

QString SupabaseManager::randomShareCode()
{
    // 36 characters, drawn 8 times from the system generator, gives 36^8 possible codes;
    // `bounded(36)` yields a value from 0 to 35.
    static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    QString code;
    code.reserve(8);
    QRandomGenerator *random = QRandomGenerator::system();
    for (int i = 0; i < 8; ++i)
        code.append(alphabet.at(int(random->bounded(quint32(alphabet.size())))));
    return code;
}

QCoro::Task<QString> SupabaseManager::generateShareCode(QUuid sharedTimelineId)
{
    qCInfo(lcGateway).noquote() << QStringLiteral("🔗 SupabaseManager: Generating share code for shared timeline ")
            + uuidText(sharedTimelineId);
    const QUuid user = requireUser();
    // Up to three codes are tried; a unique-violation on rounds 1 and 2 draws a new code, and on
    // round 3 it is thrown like any other error.
    for (int round = 1; round <= shareCodeAttempts; ++round) {
        const QString code = randomShareCode();
        qCInfo(lcGateway).noquote() << QStringLiteral("🔗 Share code generated");
        qCInfo(lcGateway).noquote() << QStringLiteral("💾 Updating shared timeline with share code...");
        // Only the share_code column is sent, so no other column of the row changes.
        const QByteArray payload = compact(QJsonObject{{QStringLiteral("share_code"), code}});
        const ApiCall call = [this, payload, sharedTimelineId](QByteArray bearer) {
            return m_tables->update(kSharedTimelines,
                                    {TableClient::eq(QStringLiteral("id"), uuidText(sharedTimelineId))}, payload,
                                    TableClient::Return::representation, bearer);
        };
        QCoro::Task<QByteArray> pending = authorized(call, user);
        CallOutcome outcome = co_await capture(std::move(pending));
        if (auto *error = std::get_if<SupabaseError>(&outcome)) {
            // Another year holds this code: draw a new one.
            if (error->serverCode() == QLatin1String("23505") && round < shareCodeAttempts)
                continue;
            qCWarning(lcGateway).noquote() << QStringLiteral("❌ Error updating share code: ") + error->description();
            throw SupabaseError(*error);
        }
        QList<SharedTimeline> changed;
        std::optional<SupabaseError> unreadable;
        try {
            changed = decodeRowsNow<SharedTimeline>(std::get<QByteArray>(outcome));
        } catch (const SupabaseError &error) {
            unreadable = error;
        }
        if (unreadable) {
            qCWarning(lcGateway).noquote()
                << QStringLiteral("❌ Error updating share code: ") + unreadable->description();
            throw SupabaseError(*unreadable);
        }
        // An update that matches no row, or that the backend does not let through, returns an
        // empty list, reported as permissionDenied.
        if (changed.isEmpty()) {
            qCWarning(lcGateway).noquote()
                << QStringLiteral("❌ Error updating share code: no shared timeline was changed");
            throw SupabaseError(Case::permissionDenied);
        }
        qCInfo(lcGateway).noquote() << QStringLiteral("✅ Share code stored");
        co_return QString(code);
    }
    // Reached only when shareCodeAttempts allows no round at all.
    throw SupabaseError(Case::server);
}

QCoro::Task<SharedTimeline> SupabaseManager::joinTimeline(QString shareCode)
{
    const QUuid user = requireUser();
    qCInfo(lcGateway).noquote() << kTag + QStringLiteral("👤 Current user ID: ") + uuidText(user);
    // The code is sent as it was entered; the RPC decides whether it matches a year.
    const QByteArray payload = compact(QJsonObject{{QStringLiteral("code"), shareCode}});
    const ApiCall call = [this, payload](QByteArray bearer) {
        return m_tables->rpc(QStringLiteral("join_shared_timeline"), payload, bearer);
    };
    QCoro::Task<QByteArray> pending = authorized(call, user);
    CallOutcome outcome = co_await capture(std::move(pending));
    if (auto *error = std::get_if<SupabaseError>(&outcome)) {
        // The server code PT404 becomes timelineNotFound, which callers know by its code 3.
        if (error->serverCode() == QLatin1String("PT404"))
            throw SupabaseError(Case::timelineNotFound);
        throw SupabaseError(*error);
    }
    const QByteArray body = std::get<QByteArray>(outcome);
    // The RPC answers with a single object, not a list, so decodeRows is not used here.
    const QJsonDocument document = DepthLimitedJson::parse(body).value_or(QJsonDocument());
    if (!document.isObject())
        RecordCoding::fail(QStringLiteral("the joined year is not an object"));
    const SharedTimeline row = SharedTimeline::fromJson(document.object());
    qCInfo(lcGateway).noquote() << kTag + QStringLiteral("Found timeline: %1 (ID: %2)").arg(row.name, uuidText(row.id));
    co_return row;
}

// --- card rows -------------------------------------------------------------------

QCoro::Task<void> SupabaseManager::syncCard(CardFileContent card, QUuid timelineId)
{
    const QUuid user = requireUser();
    SyncCard row;
    row.id = card.id;
    row.timelineId = timelineId;
    // Week and year come from the configured calendar, so a card near the turn of the year may get
    // a week-year that differs from its calendar year.
    row.week = m_options.calendar->weekOfYear(card.timestamp);
    row.year = m_options.calendar->year(card.timestamp);
    row.timestamp = card.timestamp;
    row.notes = card.notes;
    row.imageData = card.imageData;
    row.lastModifiedBy = user;
    row.lastModified = now();

    // A removed picture or notes is sent as null, so the removal reaches the backend.
    // The body goes out in parts, the picture from the card's own bytes; a picture
    // of megabytes is checked on the pool.
    QList<QByteArray> payload;
    // For a picture of 256 KiB or more, the body parts are built on the pool from a copy of the
    // row captured by the job.
    if (row.imageData && row.imageData->size() >= workerDecodeBytes) {
        auto build = [row] { return row.upsertBodyParts(); };
        payload = co_await onPool<QList<QByteArray>>(std::move(build));
    } else {
        payload = row.upsertBodyParts();
    }
    const ApiCall call = [this, payload](QByteArray bearer) {
        // An upsert on "id": a row that already exists is overwritten, and no row is asked back.
        return m_tables->upsert(kSyncCards, payload, QStringLiteral("id"), TableClient::Return::minimal, bearer);
    };
    co_await authorized(call, user);
}

QCoro::Task<void> SupabaseManager::deleteCard(QUuid id, QUuid timelineId)
{
    const QUuid user = requireUser();
    const ApiCall call = [this, id, timelineId](QByteArray bearer) {
        // Both filters must match, so a card id under another year deletes nothing.
        return m_tables->remove(kSyncCards,
                                {TableClient::eq(QStringLiteral("id"), lower(id)),
                                 TableClient::eq(QStringLiteral("timeline_id"), lower(timelineId))},
                                TableClient::Return::minimal, bearer);
    };
    co_await authorized(call, user);
}

QCoro::Task<void> SupabaseManager::updateSharedTimelineYear(QUuid id, qint64 year)
{
    const QUuid user = requireUser();
    const QByteArray payload = compact(QJsonObject{{QStringLiteral("year"), year}});
    const ApiCall call = [this, id, payload](QByteArray bearer) {
        return m_tables->update(kSharedTimelines, {TableClient::eq(QStringLiteral("id"), uuidText(id))}, payload,
                                TableClient::Return::representation, bearer);
    };
    const QByteArray body = co_await authorized(call, user);
    const QList<SharedTimeline> changed = co_await decodeRows<SharedTimeline>(body);
    // No changed row returned means no row was updated; this counts as permissionDenied.
    if (changed.isEmpty())
        throw SupabaseError(Case::permissionDenied);
}

namespace {

// Adapter for fetchCards: collects every page into a single list and always answers true, so
// paging runs to the last page.
QCoro::Task<bool> appendRows(std::shared_ptr<QList<SyncCard>> into, QList<SyncCard> rows)
{
    into->append(std::move(rows));
    co_return true;
}

// About what a row takes in an answer.
qint64 rowBytes(const SyncCard &card)
{
    // For example, a 100,000-byte picture and 200 characters of notes give 512 + 100,000 + 600 =
    // 101,112 bytes.
    constexpr qint64 columns = 512; // ids, dates and names of the columns
    return columns + (card.imageData ? card.imageData->size() : 0) + (card.notes ? 3 * card.notes->size() : 0);
}

} // namespace

QCoro::Task<QList<SyncCard>> SupabaseManager::fetchCards(QUuid timelineId)
{
    auto rows = std::make_shared<QList<SyncCard>>();
    // The list is shared so every copy of the taker appends to the one result moved out at the
    // end.
    const CardPageTaker take = [rows](QList<SyncCard> page) { return appendRows(rows, std::move(page)); };
    co_await fetchCardPages(timelineId, take);
    co_return std::move(*rows);
}

QCoro::Task<SupabaseManager::CardAnswer> SupabaseManager::fetchCardAnswer(QUuid timelineId, QUuid after, int rows,
                                                                          std::optional<QUuid> asUser)
{
    const qint64 answerLimit = m_options.cardPaging.answerLimit;
    // A limit of 40 that meets an oversized answer is retried as 20, then 10 and down to 1; at 1
    // the error is thrown.
    int limit = rows;
    while (true) {
        const ApiCall call = [this, timelineId, after, limit, answerLimit](QByteArray bearer) {
            TableClient::Filters filters{TableClient::eq(QStringLiteral("timeline_id"), lower(timelineId)),
                                         {QStringLiteral("order"), QStringLiteral("id.asc")},
                                         {QStringLiteral("limit"), QString::number(limit)}};
            // Keyset paging: the next page starts strictly after the last id already read, in
            // ascending id order.
            if (!after.isNull())
                filters.append(TableClient::gt(QStringLiteral("id"), lower(after)));
            // The answer size cap is passed to the table call; an answer above it fails with the
            // too-large error handled below.
            return m_tables->select(kSyncCards, filters, bearer, answerLimit);
        };
        QCoro::Task<QByteArray> pending = authorized(call, asUser);
        CallOutcome outcome = co_await capture(std::move(pending));
        // Only the too-large error shrinks the page; every other error is thrown, and the smaller
        // limit is kept in the answer as `asked`.
        if (auto *error = std::get_if<SupabaseError>(&outcome)) {
            // Rows larger than the ones seen so far: the same rows in smaller pages.
            if (BackendHttp::isAnswerTooLarge(*error) && limit > 1) {
                limit /= 2;
                continue;
            }
            throw SupabaseError(*error);
        }
        // `asked` is the limit that succeeded, used later to tell a short final page from a full
        // one.
        co_return CardAnswer{std::move(std::get<QByteArray>(outcome)), limit};
    }
}

QCoro::Task<SupabaseManager::CardPage> SupabaseManager::decodeCardPage(CardAnswer answer, QUuid after)
{
    // `received` counts every row of the answer, while `rows` holds only the rows the decoder
    // kept, so the two may differ.
    CardPage page;
    page.asked = answer.asked;
    CardRowsDecoder::Rows rows = co_await decodeCardRows(std::move(answer.body));
    page.received = rows.rows;
    page.lastId = rows.lastRowId;
    page.rows = std::move(rows.cards);
    // Each row must come after the one before it, or the pages could go round for ever.
    QByteArray previous = after.isNull() ? QByteArray() : after.toRfc4122();
    // Ids are compared in RFC 4122 byte order, starting from the `after` id, so the first row must
    // also lie after the previous page's end.
    for (const SyncCard &card : std::as_const(page.rows)) {
        const QByteArray id = card.id.toRfc4122();
        if (!previous.isNull() && !(previous < id))
            rowsOutOfOrder();
        previous = id;
        // The largest row of this page feeds the size of the following pages.
        page.largestRow = std::max(page.largestRow, rowBytes(card));
        qCInfo(lcGateway).noquote() << QStringLiteral("  - Card %1/%2: %3")
                                           .arg(QString::number(card.week), QString::number(card.year),
                                                card.notesHead());
    }
    // The next page starts after the answer's last row, also when that row was left
    // out; it has to be readable, and the furthest row of all.
    if (page.received > 0
        && (page.lastId.isNull() || (!previous.isNull() && page.lastId.toRfc4122() < previous)
            || (!after.isNull() && !(after.toRfc4122() < page.lastId.toRfc4122()))))
        rowsOutOfOrder();
    // The check above fails when the answer had rows but no readable last id, when that id lies
    // before a kept row, or when it does not lie after `after`.
    co_return page;
}

QCoro::Task<qsizetype> SupabaseManager::fetchCardPages(QUuid timelineId, CardPageTaker take, qsizetype rowLimit,
                                                       std::optional<QUuid> asUser)
{
    // The wrapper only logs when a user-bound fetch loses its session; every error is rethrown
    // unchanged.
    try {
        co_return co_await fetchCardPagesAs(timelineId, std::move(take), rowLimit, asUser);
    } catch (const SupabaseError &error) {
        // The session the fetch was made for has ended: what came so far is not the year.
        if (asUser && error.errorCase() == Case::notAuthenticated)
            qCWarning(lcGateway).noquote() << kTag
                    + QStringLiteral("❌ Stopped fetching cards for timeline %1: the session ended")
                          .arg(uuidText(timelineId));
        throw;
    }
}

QCoro::Task<qsizetype> SupabaseManager::fetchCardPagesAs(QUuid timelineId, CardPageTaker take, qsizetype rowLimit,
                                                         std::optional<QUuid> asUser)
{
    // As in getSharedTimeline, an unconfigured build reports notAuthenticated.
    if (!isConfigured())
        throw SupabaseError(Case::notAuthenticated);
    qCInfo(lcGateway).noquote() << kTag + QStringLiteral("📥 Fetching cards for timeline: ") + uuidText(timelineId);
    qCInfo(lcGateway).noquote() << kTag + QStringLiteral("🔍 Using lowercase UUID: ") + lower(timelineId);
    const Options::CardPaging paging = m_options.cardPaging;
    qint64 largestRow = 0;
    qsizetype total = 0;
    // Rows per page is the byte target divided by the largest row seen, clamped to 1 through
    // maxRows; with a target of 4,000,000 bytes and a largest row of 101,112 that gives 39.
    const auto rowsPerPage = [&] {
        return int(
            std::clamp<qint64>(paging.targetBytes / std::max<qint64>(largestRow, 1), 1, std::max(1, paging.maxRows)));
    };
    // The first page is small (row sizes are not known yet), and is decoded before
    // the second is asked for, which is sized from it.
    CardPage page = co_await decodeCardPage(
        co_await fetchCardAnswer(timelineId, QUuid(), std::max(1, paging.firstRows), asUser), QUuid());
    // The page after `page`, once asked for. A page is asked for as soon as the
    // answer before it has arrived, from the last id found at its end, and while
    // that answer is decoded; the decoding must confirm the id. A page is only
    // asked for once the page before the one arriving has been taken, so no more
    // than two pages are held at a time (the one taken or decoded, and the one
    // arriving). Let go when the fetch ends early: its answer is dropped when it arrives.
    std::optional<QCoro::Task<CardAnswer>> next;
    qsizetype received = 0; // the rows of every answer, those left out included
    // An answer with no rows ends the loop; that is also how an empty year, whose first page is
    // empty, ends.
    while (page.received > 0) {
        // Checked before anything of the page is taken or asked for after it.
        received += page.received;
        // The limit covers every row received, left-out rows included, and is checked before the
        // page is taken, so nothing beyond the limit reaches `take`.
        if (received > rowLimit) {
            qCWarning(lcGateway).noquote() << kTag
                    + QStringLiteral("❌ Stopped fetching cards for timeline %1: more than %2 card rows")
                          .arg(uuidText(timelineId), QString::number(rowLimit));
            RecordCoding::fail(QStringLiteral("more than %1 card rows for one year").arg(rowLimit));
        }
        total += page.rows.size();
        largestRow = std::max(largestRow, page.largestRow);
        // A page asked for 39 rows that came back with 20 is the last, so no further page is
        // requested.
        const bool lastPage = page.received < page.asked;
        const QUuid after = page.lastId;
        if (lastPage)
            next.reset();
        else if (!next)
            next.emplace(fetchCardAnswer(timelineId, after, rowsPerPage(), asUser));
        // The next page arrives while this one is taken: the network and the saving
        // overlap. A page whose every row was left out has nothing to take.
        bool going = true;
        // Rows are moved into the taker; `page.rows` must not be read after this.
        if (!page.rows.isEmpty()) {
            QCoro::Task<bool> taking = take(std::move(page.rows));
            going = co_await std::move(taking);
        }
        // A taker that answers false stops the fetch; a pending request is dropped with `next`.
        if (!going || !next)
            break;
        CardAnswer answer = co_await std::move(*next);
        next.reset();
        // The last id is scanned from the raw body, so the following request can go out before
        // this answer is fully decoded.
        const std::optional<QUuid> scanned = CardRowsDecoder::scanLastRowId(answer.body);
        if (scanned)
            next.emplace(fetchCardAnswer(timelineId, *scanned, rowsPerPage(), asUser));
        // Checked against `after`, the end of the page taken before, so every row must continue
        // past it.
        page = co_await decodeCardPage(std::move(answer), after);
        // The decoded last id must match the scanned one, and an empty answer must scan no id;
        // otherwise the request already sent started from the wrong place.
        if (page.received > 0 ? page.lastId != scanned.value_or(QUuid()) : scanned.has_value())
            rowsOutOfOrder();
    }
    qCInfo(lcGateway).noquote() << kTag
            + QStringLiteral("📦 Found %1 cards for timeline %2").arg(QString::number(total), uuidText(timelineId));
    // The count covers only the rows handed to the taker, not the rows left out.
    co_return total;
}
