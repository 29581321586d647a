#pragma once

#include "AuthUser.h"
#include "BackendConfiguration.h"
#include "Clock.h"
#include "SharedTimeline.h"
#include "SignUpResult.h"
#include "SupabaseError.h"
#include "SyncCard.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QUuid>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class SecretStore;
class WeekCalendar;
struct CardFileContent;
struct FileTimeline;
struct AuthSession;
class AuthClient;
class BackendHttp;
class TableClient;

// The one gateway to the hosted backend: configuration, the session (kept in the
// system keychain, refreshed in time), sign-up, sign-in and sign-out, shared years
// and share codes, card rows and joining by code.
//
// Every operation is a coroutine started and resumed on the main thread; failures
// are thrown as SupabaseError. The published state (currentUser, isAuthenticated)
// is written on the main thread only, the user first, then the flag.
//
// Tests build their own gateway against the local backend:
//     SupabaseManager::Options options;
//     options.configuration = BackendConfiguration::fromValues(url, anonKey);
//     options.secretStore = std::make_shared<MemorySecretStore>();
//     options.clock = testClock.clock();          // optional (TestClock)
//     SupabaseManager gateway(options);
//     then, while gateway.isRestoringSession(), wait for sessionRestoreFinished.
class SupabaseManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(AuthUser currentUser READ currentUser NOTIFY currentUserChanged)
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY isAuthenticatedChanged)
    Q_PROPERTY(bool isConfigured READ isConfigured CONSTANT)

public:
    struct Options
    {
        BackendConfiguration configuration;       // unusable: local-only, nothing is sent
        std::shared_ptr<SecretStore> secretStore; // null: the system keychain
        // Makes the gateway's access manager, on its network thread, which owns it
        // (tests record the requests with it); null: a plain one.
        std::function<QNetworkAccessManager *()> makeNetwork;
        Clock clock;                            // the program's clock (default: the system's)
        std::shared_ptr<WeekCalendar> calendar; // null: WeekCalendar::system()
        bool restoreSession = true;             // read the stored session when created
        // The base of every exchange's overall deadline; null: BackendHttp's.
        std::optional<std::chrono::milliseconds> exchangeDeadline;
        int networkThreads = 0; // 0: BackendHttp's
        // How a year's card rows are asked for (fetchCardPages).
        struct CardPaging
        {
            int firstRows = 4;                                   // rows of the first page (sizes unknown yet)
            int maxRows = 200;                                   // rows of a page at most
            qint64 targetBytes = qint64(64) * 1024 * 1024;       // what a page should about hold
            qint64 answerLimit = qint64(160) * 1024 * 1024;      // the largest page answer taken
        } cardPaging;
    };

    explicit SupabaseManager(Options options, QObject *parent = nullptr);
    ~SupabaseManager() override;

    // The process-wide gateway: configuration from the build settings (with their
    // environment overrides) and the system keychain. Made on first use, on the main thread.
    static SupabaseManager *shared();

    AuthUser currentUser() const { return m_currentUser; } // null id: nobody signed in
    bool isAuthenticated() const { return m_isAuthenticated; }
    bool isConfigured() const;

    // While the session restore started by the constructor runs; sessionRestoreFinished
    // follows when it has ended (signed in or not).
    bool isRestoringSession() const { return m_restoring; }

    // --- accounts --------------------------------------------------------------
    // E-mail and password go to the backend as typed. Failures: notConfigured,
    // network, server (message is the backend's, e.g. "Invalid login credentials").
    QCoro::Task<void> signIn(QString email, QString password);
    // signedIn, or confirmationPending (no session: the user stays signed out).
    QCoro::Task<SignUpResult> signUp(QString email, QString password);
    // Signs in as a new anonymous user of the backend (no e-mail, no password).
    // Failures as for signIn.
    QCoro::Task<void> signInAnonymously();
    // Ends every session of the user on the backend, forgets the stored session and
    // publishes signed out. A network failure or 5xx keeps the state and throws.
    QCoro::Task<void> signOut();

    // --- shared years and share codes ------------------------------------------
    // The shared row of a local year, or nothing. Works signed out (the backend
    // then shows nothing). With `asUser`: the row as that user sees it, asked
    // with that user's token only (notAuthenticated, and nothing sent, when
    // that user is not the one signed in).
    QCoro::Task<std::optional<SharedTimeline>> getSharedTimeline(QUuid timelineId,
                                                                 std::optional<QUuid> asUser = std::nullopt);
    // The rows the user owns and the rows the user has joined, each once (by row id).
    QCoro::Task<QList<SharedTimeline>> fetchSharedTimelines();
    // The shared row ids of the user's memberships.
    QCoro::Task<QList<QUuid>> fetchCollaboratedTimelineIds();
    // The year's existing shared row, or a new one (without a share code).
    QCoro::Task<SharedTimeline> createSharedTimeline(FileTimeline timeline);
    // Stores a new share code in the row and returns it. permissionDenied when no
    // row changed (not the owner, or no such row).
    QCoro::Task<QString> generateShareCode(QUuid sharedTimelineId);
    // 8 characters of A-Z0-9 from the system's secure random source.
    static QString randomShareCode();

    // Joins the year that carries the code (exact, then case-insensitive literal
    // match) as an editor and returns its row. timelineNotFound for an unknown code.
    QCoro::Task<SharedTimeline> joinTimeline(QString shareCode);

    // --- card rows ---------------------------------------------------------------
    // Upserts the card's row under the local year id; a removed picture or notes is
    // sent as null so that the removal reaches the backend.
    QCoro::Task<void> syncCard(CardFileContent card, QUuid timelineId);
    QCoro::Task<void> deleteCard(QUuid id, QUuid timelineId);
    // Sets the year of the shared row `id` (the row id). permissionDenied when no row changed.
    QCoro::Task<void> updateSharedTimelineYear(QUuid id, qint64 year);
    // Every card row of the local year, held together (fetchCardPages page by page).
    QCoro::Task<QList<SyncCard>> fetchCards(QUuid timelineId);
    // Every card row of the local year, page by page in the order of their ids:
    // each page asks for the rows after the last row of the answer before it, is
    // decoded off the main thread and handed to `take`. The next page is asked
    // for as soon as the answer before it has arrived (from the last id found at
    // its end, which the decoding must confirm) and handed over once `take` has
    // ended, so that no more than two pages are held at a time (the one decoded
    // and taken, and the one arriving). A page is sized from the largest row seen
    // so far to hold about Options::cardPaging.targetBytes; an answer larger than
    // its limit is asked for again in half as many rows; an answer with fewer
    // rows than asked for is the last. `take` returns false to stop. Returns the
    // number of rows received; throws when a page cannot be had, and when the
    // answers hold more than `rowLimit` rows, those left out included (as each
    // page but the last holds a row, this bounds the pages too): the page that
    // goes past it is not handed over, and the fetch ends there.
    // With `asUser`: every page is asked for with that user's token only; once
    // that user's session has ended (or another user's is held) no page is
    // sent, and notAuthenticated is thrown (also when `take` throws it) with a
    // "❌" line, so that a fetch cut short never looks complete.
    using CardPageTaker = std::function<QCoro::Task<bool>(QList<SyncCard>)>;
    static constexpr qsizetype noRowLimit = std::numeric_limits<qsizetype>::max();
    QCoro::Task<qsizetype> fetchCardPages(QUuid timelineId, CardPageTaker take, qsizetype rowLimit = noRowLimit,
                                          std::optional<QUuid> asUser = std::nullopt);

    // The keychain item that holds this backend's session: "session@<host[:port]>".
    QString sessionKey() const;

signals:
    void currentUserChanged();
    void isAuthenticatedChanged();
    void sessionRestoreFinished();

private:
    struct RefreshState;
    // The answer of one page of a year's card rows, as it came.
    struct CardAnswer
    {
        QByteArray body;
        int asked = 0; // the rows asked for
    };
    // One page of a year's card rows, decoded and checked for order.
    struct CardPage
    {
        QList<SyncCard> rows;
        int asked = 0;         // the rows asked for (fewer came: the last page)
        qsizetype received = 0; // the rows in the answer, those left out included
        QUuid lastId;          // the answer's last row: the next page starts after it
        qint64 largestRow = 0; // the largest row's size in an answer
    };
    // The answer of at most `rows` rows after `after` (null: from the first); an
    // answer above the page limit is asked for again in half as many rows.
    QCoro::Task<CardAnswer> fetchCardAnswer(QUuid timelineId, QUuid after, int rows, std::optional<QUuid> asUser);
    QCoro::Task<qsizetype> fetchCardPagesAs(QUuid timelineId, CardPageTaker take, qsizetype rowLimit,
                                            std::optional<QUuid> asUser);
    // The answer's rows (decoded off the main thread when large), checked to come
    // after `after` and in order.
    QCoro::Task<CardPage> decodeCardPage(CardAnswer answer, QUuid after);

    QCoro::Task<void> checkSession();
    // The session's token (none while signed out). With `user`: that user's
    // token, or notAuthenticated when another user's session (or none) is held.
    QCoro::Task<QByteArray> accessTokenForRequest(std::optional<QUuid> user = std::nullopt);
    QCoro::Task<void> refreshSession();
    QCoro::Task<void> runRefresh(std::shared_ptr<RefreshState> state, QByteArray refreshToken);
    QCoro::Task<void> storeSession(AuthSession session);
    QCoro::Task<void> forgetSession();
    // Stores a new session, holds it and publishes its user as signed in.
    QCoro::Task<void> adoptSession(AuthSession session);
    // Runs a table call with the session's token; after an expired-token answer
    // refreshes once and runs it once more. With `user` (a call that needs the
    // signed-in user): only ever with that user's token; when the session has
    // ended, or is another user's, by the time it is sent, nothing is sent and
    // notAuthenticated is thrown.
    QCoro::Task<QByteArray> authorized(std::function<QCoro::Task<QByteArray>(QByteArray)> call,
                                       std::optional<QUuid> user = std::nullopt);
    bool holdsSessionOf(const QUuid &user) const;
    void publishSignedIn(const AuthUser &user);
    void publishSignedOut();
    void requireConfigured() const;
    QUuid requireUser() const;
    QDateTime now() const;

    Options m_options;
    std::unique_ptr<BackendHttp> m_http;
    std::unique_ptr<AuthClient> m_auth;
    std::unique_ptr<TableClient> m_tables;
    std::unique_ptr<AuthSession> m_session; // held while signed in (and while restoring)
    AuthUser m_currentUser;
    bool m_isAuthenticated = false;
    bool m_restoring = false;
    bool m_keychainWarned = false;
    std::shared_ptr<RefreshState> m_refresh; // the one refresh in flight, if any
};
