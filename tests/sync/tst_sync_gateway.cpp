// The gateway against the local backend (a real PostgreSQL with the project's row
// rules): accounts, the session rules, shared years, card rows and joining.
#include "AuthSession.h"
#include "BackendHttp.h"
#include "CardFileContent.h"
#include "FileTimeline.h"
#include "GatewayTestSupport.h"
#include "TestSupport.h"
#include "WorkPool.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThreadPool>
#include <QTimer>
#include <QTest>

using namespace GatewayTest;
using Case = SupabaseError::Case;

namespace {

// A loopback HTTP server that answers every request by a script, to show how the
// gateway takes answers that the local backend never gives: error statuses,
// answers cut off, answers that trickle in forever or arrive slowly.
class ScriptedServer : public QObject
{
public:
    enum class Mode {
        answer,  // the whole answer at once
        cutOff,  // the headers promise the whole body; half of it comes, then the connection closes
        silent,  // the request is read and never answered
        trickle, // the headers, then one byte every tick, forever
        paced,   // the body in eight parts: one with the headers, then one every tick
    };
    Mode mode = Mode::answer;
    int status = 200;
    QByteArray body;
    QList<QByteArray> firstBodies; // the bodies of the first answers, before `body`
    std::chrono::milliseconds tick{20};

    ScriptedServer()
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

private:
    void answer(QTcpSocket *socket)
    {
        // Bodies are not looked at: the end of the headers is taken as the request's end.
        QByteArray &request = m_pending[socket];
        request += socket->readAll();
        if (!request.contains("\r\n\r\n"))
            return;
        request.clear();
        const QByteArray body = firstBodies.isEmpty() ? this->body : firstBodies.takeFirst();
        const QByteArray head = "HTTP/1.1 " + QByteArray::number(status)
            + " Scripted\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(mode == Mode::trickle ? 1 << 20 : body.size()) + "\r\n\r\n";
        switch (mode) {
        case Mode::answer:
            socket->write(head + body);
            break;
        case Mode::cutOff:
            socket->write(head + body.left(body.size() / 2));
            socket->flush();
            socket->disconnectFromHost();
            break;
        case Mode::silent:
            break;
        case Mode::trickle:
        case Mode::paced: {
            const qsizetype size = (body.size() + 7) / 8;
            socket->write(mode == Mode::paced ? head + body.left(size) : head);
            auto *timer = new QTimer(socket);
            auto part = std::make_shared<int>(1);
            connect(timer, &QTimer::timeout, socket, [this, socket, timer, part, size, body] {
                if (mode == Mode::trickle) {
                    socket->write(" ");
                    return;
                }
                socket->write(body.mid(*part * size, size));
                if (++*part == 8)
                    timer->stop();
            });
            timer->start(tick);
            break;
        }
        }
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_pending;
};

// A card row of the year `year`, as the backend sends it.
// Rows come in the order of their ids, as the gateway asks for them: each row
// made here has an id after the one before.
QJsonObject cardRow(const QUuid &year, const QByteArray &picture)
{
    static quint64 next = 1;
    const QString id = QStringLiteral("00000000-0000-4000-8000-%1").arg(next++, 12, 16, QLatin1Char('0'));
    return QJsonObject{{"id", id},
                       {"timeline_id", year.toString(QUuid::WithoutBraces)},
                       {"week", 10},
                       {"year", 2025},
                       {"timestamp", "2025-03-05T10:00:00+00:00"},
                       {"notes", "a note"},
                       {"image_data", QString::fromLatin1(picture)},
                       {"last_modified_by", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                       {"last_modified", "2025-03-05T10:00:01.5+00:00"}};
}

} // namespace

Q_DECLARE_METATYPE(ScriptedServer::Mode)

class TestSyncGateway : public QObject
{
    Q_OBJECT

    LocalBackend m_backend;

    // The order in which the gateway publishes the user and the signed-in flag.
    std::shared_ptr<QStringList> publishOrder(SupabaseManager *manager)
    {
        auto order = std::make_shared<QStringList>();
        connect(manager, &SupabaseManager::currentUserChanged, this, [order] { *order << "user"; });
        connect(manager, &SupabaseManager::isAuthenticatedChanged, this, [order] { *order << "flag"; });
        return order;
    }

    // A signed-in gateway of a new user.
    std::unique_ptr<Gateway> newUser(QString *email = nullptr)
    {
        auto gateway = makeGateway(m_backend.configuration());
        const QString address = randomEmail();
        if (email)
            *email = address;
        const SignUpResult result = run(gateway->manager->signUp(address, kPassword));
        if (result != SignUpResult::signedIn)
            qFatal("sign-up did not sign in");
        return gateway;
    }

    AuthSession storedSession(const Gateway &gateway)
    {
        const auto session = AuthSession::fromStoredJson(gateway.store->items.value(gateway.manager->sessionKey()));
        if (!session)
            qFatal("no stored session");
        return *session;
    }

    // A signed-out gateway's options against a scripted server, its requests recorded.
    SupabaseManager::Options scriptedOptions(const ScriptedServer &server, std::shared_ptr<RecordingNetwork> network)
    {
        SupabaseManager::Options options;
        options.configuration = BackendConfiguration::fromValues(server.url(), QStringLiteral("anon-key"));
        options.secretStore = std::make_shared<MemorySecretStore>();
        options.makeNetwork = RecordingNetwork::networkFactory(network);
        options.restoreSession = false;
        return options;
    }

    FileTimeline localYear()
    {
        FileTimeline year;
        year.id = QUuid::createUuid();
        year.name = QStringLiteral("Family & friends");
        year.year = 2024;
        year.language = SupportedLanguage::Danish;
        return year;
    }

    CardFileContent card(const QString &notes, const QByteArray &picture)
    {
        CardFileContent content;
        content.id = QUuid::createUuid();
        content.timestamp = QDateTime(QDate(2024, 12, 30), QTime(10, 0), Qt::UTC);
        content.notes = notes;
        if (!picture.isEmpty())
            content.imageData = picture;
        return content;
    }

private slots:
    void initTestCase()
    {
        PlenwickTest::pinEnvironment();
        m_backend = localBackend();
    }

    // Decision 1: an unconfigured build sends nothing and stays signed out.
    void unconfiguredRunsLocalOnly()
    {
        PlenwickTest::LogCapture log;
        auto gateway = makeGateway(BackendConfiguration::fromValues(QStringLiteral("YOUR_SUPABASE_URL"), QString()));
        QVERIFY(!gateway->manager->isConfigured());
        QVERIFY(log.contains(QStringLiteral("Sharing is not configured")));
        const auto signIn = errorOf(gateway->manager->signIn(randomEmail(), kPassword));
        QVERIFY(signIn && signIn->errorCase() == Case::notConfigured);
        QVERIFY(signIn->message().contains(QStringLiteral("not configured")));
        QCOMPARE(errorOf(gateway->manager->signUp(randomEmail(), kPassword))->errorCase(), Case::notConfigured);
        QCOMPARE(errorOf(gateway->manager->getSharedTimeline(QUuid::createUuid()))->errorCase(),
                 Case::notAuthenticated);
        QCOMPARE(errorOf(gateway->manager->fetchCards(QUuid::createUuid()))->errorCase(), Case::notAuthenticated);
        QCOMPARE(errorOf(gateway->manager->syncCard(card("x", {}), QUuid::createUuid()))->errorCase(),
                 Case::notAuthenticated);
        QCOMPARE(errorOf(gateway->manager->joinTimeline(QStringLiteral("ABCDEFGH")))->errorCase(),
                 Case::notAuthenticated);
        QVERIFY(!gateway->manager->isAuthenticated());
        QVERIFY(gateway->network->requests.isEmpty());
    }

    void signUpSignInAndRestore()
    {
        PLENWICK_REQUIRE_BACKEND(m_backend);
        PlenwickTest::LogCapture log;
        auto gateway = makeGateway(m_backend.configuration());
        const auto order = publishOrder(gateway->manager.get());
        const QString email = randomEmail();
        QCOMPARE(run(gateway->manager->signUp(email, kPassword)), SignUpResult::signedIn);
        QVERIFY(gateway->manager->isAuthenticated());
        QCOMPARE(gateway->manager->currentUser().email, email);
        QCOMPARE(*order, QStringList({"user", "flag"}));

        // Kept only in the keychain item of this backend, never in a log line.
        const AuthSession session = storedSession(*gateway);
        QCOMPARE(gateway->manager->sessionKey(),
                 QStringLiteral("session@") + QUrl(m_backend.url).host() + ':'
                     + QString::number(QUrl(m_backend.url).port()));
        QVERIFY(!log.contains(QString::fromLatin1(session.accessToken)));
        QVERIFY(!log.contains(QString::fromLatin1(session.refreshToken)));
        QVERIFY(!log.contains(kPassword));

        // A restart restores the session from the keychain without a request.
        auto restarted = makeGateway(m_backend.configuration(), gateway->store);
        QVERIFY(restarted->manager->isAuthenticated());
        QCOMPARE(restarted->manager->currentUser().id, gateway->manager->currentUser().id);
        QVERIFY(restarted->network->requests.isEmpty());

        // Sign-in on a fresh machine; a wrong password changes nothing.
        auto other = makeGateway(m_backend.configuration());
        const auto wrong = errorOf(other->manager->signIn(email, QStringLiteral("wrong password")));
        QVERIFY(wrong);
        QCOMPARE(wrong->serverCode(), QStringLiteral("invalid_credentials"));
        QCOMPARE(wrong->message(), QStringLiteral("Invalid login credentials"));
        QVERIFY(!other->manager->isAuthenticated());
        QVERIFY(other->store->items.isEmpty());
        run(other->manager->signIn(email, kPassword));
        QVERIFY(other->manager->isAuthenticated());
        QCOMPARE(other->manager->currentUser().id, gateway->manager->currentUser().id);
        QVERIFY(!log.contains(QStringLiteral("wrong password")));

        // Already registered (confirmation off) is the server's own message.
        const auto again = errorOf(other->manager->signUp(email, kPassword));
        QCOMPARE(again->serverCode(), QStringLiteral("user_already_exists"));
    }

    // An anonymous sign-in gets a session of a new user without an address, kept
    // like any other; a refusal leaves the gateway as it was. Both are logged.
    void signInAnonymously()
    {
        PLENWICK_REQUIRE_BACKEND(m_backend);
        PlenwickTest::LogCapture log;
        auto gateway = makeGateway(m_backend.configuration());
        const auto order = publishOrder(gateway->manager.get());
        run(gateway->manager->signInAnonymously());
        QVERIFY(gateway->manager->isAuthenticated());
        QCOMPARE(*order, QStringList({"user", "flag"}));
        const AuthUser user = gateway->manager->currentUser();
        QVERIFY(!user.isNull());
        QVERIFY(user.email.isEmpty());
        QCOMPARE(storedSession(*gateway).user.id, user.id);
        QCOMPARE(gateway->network->requests.size(), 1);
        QCOMPARE(gateway->network->requests.first().path(), QStringLiteral("/auth/v1/signup"));
        QVERIFY(log.hasLine(QStringLiteral("🔐 SupabaseManager: Attempting anonymous sign in")));
        QVERIFY(log.hasLine(QStringLiteral("🌐 Using Supabase URL: ") + m_backend.url));
        QVERIFY(log.hasLine(QStringLiteral("✅ Anonymous sign in successful! User ID: ")
                            + user.id.toString(QUuid::WithoutBraces).toUpper()));
        // The anonymous user works the tables as itself.
        const FileTimeline year = localYear();
        QCOMPARE(run(gateway->manager->createSharedTimeline(year)).ownerId, user.id);
        QVERIFY(!log.contains(QString::fromLatin1(storedSession(*gateway).accessToken)));

        ScriptedServer refusing;
        refusing.status = 422;
        refusing.body = R"({"code":"anonymous_provider_disabled","message":"Anonymous sign-ins are disabled"})";
        auto refused = makeGateway(BackendConfiguration::fromValues(refusing.url(), QStringLiteral("anon-key")));
        log.clear();
        const auto error = errorOf(refused->manager->signInAnonymously());
        QVERIFY(error);
        QCOMPARE(error->serverCode(), QStringLiteral("anonymous_provider_disabled"));
        QVERIFY(!refused->manager->isAuthenticated());
        QVERIFY(refused->store->items.isEmpty());
        QVERIFY(log.hasLine(QStringLiteral("❌ Anonymous sign in failed with error: ") + error->description()));
        QVERIFY(log.hasLine(QStringLiteral("❌ Error type: SupabaseError")));
        QVERIFY(log.hasLine(QStringLiteral("❌ Error description: Anonymous sign-ins are disabled")));
    }

    // Decision 4: without a session the sign-up says so and nobody is signed in.
    void signUpWaitingForConfirmation()
    {
        PLENWICK_REQUIRE_BACKEND(m_backend);
        auto gateway = makeGateway(m_backend.configuration(true));
        const QString email = randomEmail();
        QCOMPARE(run(gateway->manager->signUp(email, kPassword)), SignUpResult::confirmationPending);
        QVERIFY(!gateway->manager->isAuthenticated());
        QVERIFY(gateway->manager->currentUser().isNull());
        QVERIFY(gateway->store->items.isEmpty());
        QCOMPARE(errorOf(gateway->manager->signIn(email, kPassword))->serverCode(),
                 QStringLiteral("email_not_confirmed"));
        QCOMPARE(errorOf(gateway->manager->syncCard(card("x", {}), QUuid::createUuid()))->errorCase(),
                 Case::notAuthenticated);
    }

    // Decision 3: a session close to its end is refreshed once before use, even by
    // several callers at once, and the rotated session is stored.
    void refreshBeforeExpiry()
    {
        PLENWICK_REQUIRE_BACKEND(m_backend);
        auto signedUp = newUser();
        AuthSession before = storedSession(*signedUp);
        // Restored with 90 s left: no request at launch; 40 s later (50 s left) a call refreshes
        // first, once, however many callers wait for it.
        before.expiresAt = QDateTime::currentDateTimeUtc().addSecs(90);
        signedUp->store->items.insert(signedUp->manager->sessionKey(), before.toStoredJson());
        auto gateway = makeGateway(m_backend.configuration(), signedUp->store);
        QVERIFY(gateway->manager->isAuthenticated());
        QVERIFY(gateway->network->requests.isEmpty());
        gateway->clock.advance(std::chrono::seconds(40));
        auto first = gateway->manager->getSharedTimeline(QUuid::createUuid());
        auto second = gateway->manager->fetchSharedTimelines();
        QVERIFY(!run(std::move(first)));
        QVERIFY(run(std::move(second)).isEmpty());
        QCOMPARE(gateway->network->count(QStringLiteral("grant_type=refresh_token")), 1);
        QCOMPARE(gateway->network->requests.first().query(), QStringLiteral("?grant_type=refresh_token"));
        const AuthSession after = storedSession(*gateway);
        QVERIFY(after.refreshToken != before.refreshToken);
        QVERIFY(gateway->manager->isAuthenticated());

        // The old refresh token is spent: a gateway still holding it is signed out
        // when it tries, and its keychain item is removed.
        auto stale = makeGateway(m_backend.configuration(), std::make_shared<MemorySecretStore>());
        AuthSession old = before;
        old.expiresAt = QDateTime::currentDateTimeUtc().addSecs(10);
        stale->store->items.insert(stale->manager->sessionKey(), old.toStoredJson());
        auto restarted = makeGateway(m_backend.configuration(), stale->store);
        QVERIFY(!restarted->manager->isAuthenticated());
        QVERIFY(restarted->store->items.isEmpty());
    }

    // An access token the server calls expired: one refresh, one retry.
    void refreshAfterExpiredToken()
    {
        PLENWICK_REQUIRE_BACKEND(m_backend);
        if (m_backend.jwtSecret.isEmpty())
            QFAIL("PLENWICK_TEST_JWT_SECRET is not set");
        auto gateway = newUser();
        AuthSession session = storedSession(*gateway);
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 600;
        session.accessToken = mintToken(m_backend.jwtSecret,
                                        {{"sub", gateway->manager->currentUser().id.toString(QUuid::WithoutBraces)},
                                         {"role", "authenticated"},
                                         {"aud", "authenticated"},
                                         {"iat", past - 3600},
                                         {"exp", past}});
        gateway->store->items.insert(gateway->manager->sessionKey(), session.toStoredJson());
        auto restarted = makeGateway(m_backend.configuration(), gateway->store);
        QVERIFY(restarted->manager->isAuthenticated());
        const FileTimeline year = localYear();
        const SharedTimeline row = run(restarted->manager->createSharedTimeline(year));
        QCOMPARE(row.timelineId, year.id);
        QCOMPARE(restarted->network->count(QStringLiteral("grant_type=refresh_token")), 1);
        QVERIFY(storedSession(*restarted).accessToken != session.accessToken);
    }

    // A network failure keeps the session and its item; only a rejection signs out.
    void networkFailureKeepsSession()
    {
        PLENWICK_REQUIRE_BACKEND(m_backend);
        auto gateway = newUser();
        gateway->clock.set(storedSession(*gateway).expiresAt.addSecs(-5));
        gateway->network->failAll = true;
        const auto error = errorOf(gateway->manager->fetchSharedTimelines());
        QVERIFY(error);
        QCOMPARE(error->errorCase(), Case::network);
        QVERIFY(gateway->manager->isAuthenticated());
        QVERIFY(!gateway->store->items.isEmpty());
        const auto signOut = errorOf(gateway->manager->signOut());
        QVERIFY(signOut && signOut->errorCase() == Case::network);
        QVERIFY(gateway->manager->isAuthenticated());
        gateway->network->failAll = false;
        QVERIFY(run(gateway->manager->fetchSharedTimelines()).isEmpty());
    }

    // Sign-out is global: the other device's session ends too.
    void globalSignOut()
    {
        PLENWICK_REQUIRE_BACKEND(m_backend);
        QString email;
        auto first = newUser(&email);
        auto second = makeGateway(m_backend.configuration());
        run(second->manager->signIn(email, kPassword));
        QSignalSpy flag(first->manager.get(), &SupabaseManager::isAuthenticatedChanged);
        run(first->manager->signOut());
        QCOMPARE(flag.count(), 1);
        QVERIFY(!first->manager->isAuthenticated());
        QVERIFY(first->manager->currentUser().isNull());
        QVERIFY(first->store->items.isEmpty());
        QCOMPARE(first->network->requests.last().query(), QStringLiteral("?scope=global"));

        second->clock.set(storedSession(*second).expiresAt.addSecs(-5));
        QCOMPARE(errorOf(second->manager->fetchSharedTimelines())->errorCase(), Case::notAuthenticated);
        QVERIFY(!second->manager->isAuthenticated());
        QVERIFY(second->store->items.isEmpty());
    }

    // A call that needs the signed-in user goes with that user's token or not
    // at all: the session may end, or another user sign in, while the call is
    // being prepared (here: a large picture's body made on the work pool).
    void userCallsGoOnlyWithTheirUsersToken()
    {
        PLENWICK_REQUIRE_BACKEND(m_backend);
        QString otherEmail;
        const auto other = newUser(&otherEmail);
        QThreadPool *pool = &workPool();
        const int threads = pool->maxThreadCount();
        const auto restore = qScopeGuard([&] { pool->setMaxThreadCount(threads); });
        for (const bool anotherSignsIn : {false, true}) {
            auto gateway = newUser();
            const FileTimeline year = localYear();
            run(gateway->manager->createSharedTimeline(year));
            gateway->network->clear();
            pool->setMaxThreadCount(1);
            QSemaphore running, release;
            pool->start([&] {
                running.release();
                release.acquire();
            });
            running.acquire();
            std::exception_ptr failure;
            bool done = false;
            auto upload = detail::drive(gateway->manager->syncCard(card("held", QByteArray(300 * 1024, 'p')), year.id),
                                        failure, done);
            run(gateway->manager->signOut());
            if (anotherSignsIn)
                run(gateway->manager->signIn(otherEmail, kPassword));
            release.release();
            detail::spin(done);
            pool->setMaxThreadCount(threads);
            QVERIFY(failure);
            try {
                std::rethrow_exception(failure);
            } catch (const SupabaseError &error) {
                QCOMPARE(error.errorCase(), Case::notAuthenticated);
            }
            QCOMPARE(gateway->network->count(QStringLiteral("/rest/v1/")), 0);
        }
    }

    void sharingAndJoining()
    {
        PLENWICK_REQUIRE_BACKEND(m_backend);
        PlenwickTest::LogCapture log;
        auto owner = newUser();
        const FileTimeline year = localYear();
        const SharedTimeline created = run(owner->manager->createSharedTimeline(year));
        QCOMPARE(created.timelineId, year.id);
        QCOMPARE(created.ownerId, owner->manager->currentUser().id);
        QCOMPARE(created.language, QStringLiteral("da"));
        QVERIFY(!created.shareCode);
        QVERIFY(!created.isPublic);
        // Sharing again reuses the row.
        QCOMPARE(run(owner->manager->createSharedTimeline(year)).id, created.id);
        QVERIFY(log.contains(QStringLiteral("Found existing shared timeline, reusing it")));

        const QString code = run(owner->manager->generateShareCode(created.id));
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Z0-9]{8}$")).match(code).hasMatch());
        QCOMPARE(run(owner->manager->getSharedTimeline(year.id))->shareCode, code);

        // A stranger sees nothing of it and changes nothing.
        auto stranger = newUser();
        QVERIFY(!run(stranger->manager->getSharedTimeline(year.id)));
        QVERIFY(run(stranger->manager->fetchSharedTimelines()).isEmpty());
        QCOMPARE(errorOf(stranger->manager->generateShareCode(created.id))->errorCase(), Case::permissionDenied);
        QCOMPARE(errorOf(stranger->manager->updateSharedTimelineYear(created.id, 2030))->errorCase(),
                 Case::permissionDenied);

        // Joining by code (any case) as a second user, once however often.
        auto member = newUser();
        member->network->clear();
        const SharedTimeline joined = run(member->manager->joinTimeline(code.toLower()));
        QCOMPARE(joined.id, created.id);
        QCOMPARE(member->network->requests.size(), 1);
        QCOMPARE(member->network->requests.first().path(), QStringLiteral("/rest/v1/rpc/join_shared_timeline"));
        QCOMPARE(run(member->manager->joinTimeline(code)).id, created.id);
        const QList<SharedTimeline> memberYears = run(member->manager->fetchSharedTimelines());
        QCOMPARE(memberYears.size(), 1);
        QCOMPARE(memberYears.first().id, created.id);
        QCOMPARE(run(member->manager->fetchCollaboratedTimelineIds()), QList<QUuid>{created.id});
        // The owner who joins their own year still lists it once.
        run(owner->manager->joinTimeline(code));
        QCOMPARE(run(owner->manager->fetchSharedTimelines()).size(), 1);

        // Unknown codes, pattern characters and blanks find nothing.
        for (const QString &bad : {QStringLiteral("ZZZZZZZ0"), QStringLiteral("%"), QStringLiteral("________"),
                                   QStringLiteral(" ") + code, QString()}) {
            const auto error = errorOf(member->manager->joinTimeline(bad));
            QVERIFY2(error && error->errorCase() == Case::timelineNotFound, qPrintable(bad));
            QVERIFY(error->description().contains(QStringLiteral("SupabaseError error 3")));
        }
        // Signed out: nothing is sent.
        auto signedOut = makeGateway(m_backend.configuration());
        QCOMPARE(errorOf(signedOut->manager->joinTimeline(code))->errorCase(), Case::notAuthenticated);
        QVERIFY(signedOut->network->requests.isEmpty());
        QVERIFY(!log.contains(code));

        // A member (editor) may change the year; a new code replaces the old one.
        run(member->manager->updateSharedTimelineYear(created.id, 2025));
        QCOMPARE(run(owner->manager->getSharedTimeline(year.id))->year, 2025);
        const QString newCode = run(owner->manager->generateShareCode(created.id));
        QVERIFY(newCode != code);
        QCOMPARE(errorOf(stranger->manager->joinTimeline(code))->errorCase(), Case::timelineNotFound);
    }

    void cardRows()
    {
        PLENWICK_REQUIRE_BACKEND(m_backend);
        PlenwickTest::LogCapture log;
        auto owner = newUser();
        const FileTimeline year = localYear();
        run(owner->manager->createSharedTimeline(year));

        const QString longNotes = QString(60, QLatin1Char('n'));
        CardFileContent first = card(longNotes, QByteArray("/9j/4AAQSkZJRg=="));
        run(owner->manager->syncCard(first, year.id));
        QList<SyncCard> rows = run(owner->manager->fetchCards(year.id));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().id, first.id);
        QCOMPARE(rows.first().timelineId, year.id);
        QCOMPARE(rows.first().notes, first.notes);
        QCOMPARE(rows.first().imageData, first.imageData);
        QCOMPARE(rows.first().timestamp, first.timestamp);
        QCOMPARE(rows.first().lastModifiedBy, owner->manager->currentUser().id);
        QCOMPARE(rows.first().week, 1);    // 30 December 2024 is in week 1 ...
        QCOMPARE(rows.first().year, 2024); // ... of the calendar year of its date
        QVERIFY(log.hasLine(QStringLiteral("  - Card 1/2024: ") + QString(50, QLatin1Char('n'))));

        // Decision 7: removing the picture and the notes reaches the backend.
        first.notes.reset();
        first.imageData.reset();
        run(owner->manager->syncCard(first, year.id));
        rows = run(owner->manager->fetchCards(year.id));
        QCOMPARE(rows.size(), 1);
        QVERIFY(!rows.first().notes);
        QVERIFY(!rows.first().imageData);
        QVERIFY(log.hasLine(QStringLiteral("  - Card 1/2024: No notes")));

        // A stranger neither reads nor writes the year's cards.
        auto stranger = newUser();
        QVERIFY(run(stranger->manager->fetchCards(year.id)).isEmpty());
        QCOMPARE(errorOf(stranger->manager->syncCard(first, year.id))->errorCase(), Case::permissionDenied);
        run(stranger->manager->deleteCard(first.id, year.id)); // sees no row, deletes none
        QCOMPARE(run(owner->manager->fetchCards(year.id)).size(), 1);

        // Deleting removes the row; deleting a row that is gone succeeds.
        run(owner->manager->deleteCard(first.id, year.id));
        QVERIFY(run(owner->manager->fetchCards(year.id)).isEmpty());
        run(owner->manager->deleteCard(first.id, year.id));
        QVERIFY(log.hasLine(QStringLiteral("[SupabaseManager] 📦 Found 0 cards for timeline ")
                            + year.id.toString(QUuid::WithoutBraces).toUpper()));

        // A card of a year that is not shared is refused.
        QVERIFY(errorOf(owner->manager->syncCard(card("x", {}), QUuid::createUuid())));
    }

    // The requests as the server sees them: methods, paths, encoded filters, headers.
    void requestCatalogue()
    {
        PLENWICK_REQUIRE_BACKEND(m_backend);
        auto owner = newUser();
        const FileTimeline year = localYear();
        const SharedTimeline row = run(owner->manager->createSharedTimeline(year));
        const CardFileContent content = card("note", {});
        const QString yearLower = year.id.toString(QUuid::WithoutBraces).toLower();
        const QString cardLower = content.id.toString(QUuid::WithoutBraces).toLower();
        const QString rowUpper = row.id.toString(QUuid::WithoutBraces).toUpper();
        owner->network->clear();
        run(owner->manager->syncCard(content, year.id));
        run(owner->manager->fetchCards(year.id));
        run(owner->manager->deleteCard(content.id, year.id));
        run(owner->manager->updateSharedTimelineYear(row.id, 2026));
        run(owner->manager->getSharedTimeline(year.id));

        const auto &r = owner->network->requests;
        QCOMPARE(r.size(), 5);
        const QByteArray bearer = "Bearer " + storedSession(*owner).accessToken;
        for (const auto &request : r) {
            QCOMPARE(request.request.rawHeader("apikey"), m_backend.anonKey.toLatin1());
            QCOMPARE(request.request.rawHeader("Authorization"), bearer);
            QCOMPARE(request.request.rawHeader("Accept"), QByteArray("application/json"));
        }
        QCOMPARE(r[0].method, QByteArray("POST"));
        QCOMPARE(r[0].path() + r[0].query(), QStringLiteral("/rest/v1/sync_cards?on_conflict=id"));
        QCOMPARE(r[0].request.rawHeader("Prefer"), QByteArray("resolution=merge-duplicates,return=minimal"));
        const QJsonObject sent = QJsonDocument::fromJson(r[0].body).object();
        QVERIFY(sent.value(QStringLiteral("image_data")).isNull());
        QCOMPARE(sent.value(QStringLiteral("id")).toString(), content.id.toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(r[1].method, QByteArray("GET"));
        // The first page of the year's rows in the order of their ids (one row: the only page).
        QCOMPARE(r[1].query(), QStringLiteral("?select=%2A&timeline_id=eq.%1&order=id.asc&limit=4").arg(yearLower));
        QCOMPARE(r[2].method, QByteArray("DELETE"));
        QCOMPARE(r[2].query(), QStringLiteral("?id=eq.%1&timeline_id=eq.%2").arg(cardLower, yearLower));
        QCOMPARE(r[3].method, QByteArray("PATCH"));
        QCOMPARE(r[3].query(), QStringLiteral("?id=eq.") + rowUpper);
        QCOMPARE(r[3].request.rawHeader("Prefer"), QByteArray("return=representation"));
        QCOMPARE(r[3].body, QByteArray(R"({"year":2026})"));
        QCOMPARE(r[4].query(),
                 QStringLiteral("?select=%2A&timeline_id=eq.") + year.id.toString(QUuid::WithoutBraces).toUpper());

        // Signed out, a lookup goes with the anon key alone and finds nothing.
        auto anonymous = makeGateway(m_backend.configuration());
        QVERIFY(!run(anonymous->manager->getSharedTimeline(year.id)));
        QCOMPARE(anonymous->network->requests.first().request.rawHeader("Authorization"),
                 "Bearer " + m_backend.anonKey.toLatin1());
    }

    // Every exchange is made on the gateway's network thread, the answer limit
    // holds at its exact size, and the bytes come back whole.
    void networkThreadAndAnswerLimit()
    {
        PLENWICK_REQUIRE_BACKEND(m_backend);
        auto owner = newUser();
        const FileTimeline year = localYear();
        run(owner->manager->createSharedTimeline(year));
        // Large enough to be decoded on a worker.
        const QByteArray picture = QByteArray("/9j/") + QByteArray(600 * 1024, 'A');
        run(owner->manager->syncCard(card(QStringLiteral("big"), picture), year.id));
        const QList<SyncCard> rows = run(owner->manager->fetchCards(year.id));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().imageData, picture);
        QVERIFY(!owner->network->requests.isEmpty());
        for (const auto &request : owner->network->requests) {
            QVERIFY(request.thread);
            QVERIFY(request.thread != QThread::currentThread());
        }

        const QUrl url = owner->network->requests.last().url; // the fetch above
        const QByteArray bearer = storedSession(*owner).accessToken;
        const BackendHttp::Headers headers;
        const std::optional<QByteArray> body;
        const QByteArray get("GET");
        BackendHttp http(m_backend.configuration());
        const HttpAnswer whole = run(http.send(get, url, bearer, headers, body));
        QCOMPARE(whole.status, 200);
        QVERIFY(whole.body.size() > picture.size());
        http.answerLimit = whole.body.size();
        QCOMPARE(run(http.send(get, url, bearer, headers, body)).body, whole.body);
        http.answerLimit = whole.body.size() - 1;
        const auto refused = errorOf(http.send(get, url, bearer, headers, body));
        QVERIFY(refused);
        QCOMPARE(refused->errorCase(), Case::invalidResponse);
        QCOMPARE(refused->message(), QStringLiteral("The sharing service's answer is too large."));
    }

    // What the transport does with answers that are not whole and prompt: an error
    // status or an answer cut off is an error, never a partial list; an answer that
    // never ends (or never starts) is abandoned at the exchange's deadline, while
    // a large answer that keeps coming may take longer than that.
    void exchangeFaults_data()
    {
        QTest::addColumn<ScriptedServer::Mode>("mode");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("errorCase"); // -1: the cards arrive
        QTest::addColumn<QString>("message");
        using Mode = ScriptedServer::Mode;
        QTest::newRow("5xx") << Mode::answer << 503 << int(Case::server) << "Service down";
        QTest::newRow("cut off mid-way") << Mode::cutOff << 200 << int(Case::network) << "closed the connection";
        QTest::newRow("never answered") << Mode::silent << 200 << int(Case::network) << "did not answer in time";
        QTest::newRow("never-ending trickle")
            << Mode::trickle << 200 << int(Case::network) << "did not answer in time";
        QTest::newRow("large and slow, past the base deadline") << Mode::paced << 200 << -1 << QString();
    }
    void exchangeFaults()
    {
        QFETCH(ScriptedServer::Mode, mode);
        QFETCH(int, status);
        QFETCH(int, errorCase);
        QFETCH(QString, message);
        const QUuid year = QUuid::createUuid();
        ScriptedServer server;
        server.mode = mode;
        server.status = status;
        QJsonArray rows;
        for (int i = 0; i < 6; ++i)
            rows.append(cardRow(year, QByteArray(96 * 1024, 'A')));
        server.body = status >= 500 ? QByteArray(R"({"code":"XX000","message":"Service down"})")
                                    : QJsonDocument(rows).toJson(QJsonDocument::Compact);
        // Eight parts a base deadline apart take longer than it several times over.
        const std::chrono::milliseconds deadline{200};
        server.tick = mode == ScriptedServer::Mode::paced ? deadline : std::chrono::milliseconds(20);

        auto network = std::make_shared<RecordingNetwork>();
        SupabaseManager::Options options = scriptedOptions(server, network);
        options.exchangeDeadline = deadline;
        options.cardPaging.firstRows = int(rows.size()) + 1; // one page
        SupabaseManager gateway(options);
        try {
            const QList<SyncCard> cards = run(gateway.fetchCards(year));
            QVERIFY2(errorCase < 0, "a faulty answer was taken");
            QCOMPARE(cards.size(), rows.size());
        } catch (const SupabaseError &error) {
            QVERIFY2(errorCase >= 0, qPrintable(error.description()));
            QCOMPARE(int(error.errorCase()), errorCase);
            QVERIFY2(error.message().contains(message), qPrintable(error.message()));
        }
        QCOMPARE(network->made(), 1);
    }

    // A write that succeeded but whose answer does not read is a failure, and
    // says so in the log like any other failure of the operation.
    void unreadableWriteAnswersAreLogged_data()
    {
        QTest::addColumn<bool>("shareCode"); // else: create the shared year
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("line");
        QTest::newRow("create: no row back") << false << QByteArray("[]") << "❌ Error creating shared timeline: ";
        QTest::newRow("create: not a row")
            << false << QByteArray(R"([{"id":"x"}])") << "❌ Error creating shared timeline: ";
        QTest::newRow("share code: not a list") << true << QByteArray(R"({"id":1})") << "❌ Error updating share code: ";
    }
    void unreadableWriteAnswersAreLogged()
    {
        QFETCH(bool, shareCode);
        QFETCH(QByteArray, answer);
        QFETCH(QString, line);
        ScriptedServer server;
        // The lookup before a creation finds no row; the write's answer is this one.
        if (!shareCode)
            server.firstBodies << "[]";
        server.body = answer;
        const auto configuration = BackendConfiguration::fromValues(server.url(), QStringLiteral("anon-key"));
        // Signed in from a stored session that needs no request.
        auto store = std::make_shared<MemorySecretStore>();
        AuthSession session;
        session.accessToken = "a.b.c";
        session.refreshToken = "r";
        session.expiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
        session.tokenType = QStringLiteral("bearer");
        session.user.id = QUuid::createUuid();
        store->items.insert(QStringLiteral("session@") + configuration.hostKey(), session.toStoredJson());
        auto gateway = makeGateway(configuration, store);
        QVERIFY(gateway->manager->isAuthenticated());
        PlenwickTest::LogCapture log;
        const auto error = shareCode ? errorOf(gateway->manager->generateShareCode(QUuid::createUuid()))
                                     : errorOf(gateway->manager->createSharedTimeline(localYear()));
        QVERIFY(error);
        QCOMPARE(error->errorCase(), Case::invalidResponse);
        QVERIFY2(log.hasLine(line + error->description()), qPrintable(log.lines().join('\n')));
    }

    // One bad row (a picture that is not base64, a date that does not read) is
    // left out of a year's cards with a line naming it; the others arrive, also
    // when the answer is large enough to be read on a worker.
    void badCardRowIsLeftOut_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("pictureBytes");
        QTest::newRow("bad base64") << "image_data" << "not base64!" << 16;
        QTest::newRow("five-digit year") << "timestamp" << "20000-03-05T10:00:00+00:00" << 16;
        QTest::newRow("bad base64, large answer") << "image_data" << "<img>" << 200 * 1024;
        // A large picture is checked many bytes at a time: one byte just outside
        // each run of base64 characters, at the edges of those blocks and in the
        // bytes after the last whole one.
        constexpr int large = 200 * 1024 + 5;
        for (const char outside : {' ', '-', ':', '@', '[', '`', '{'}) {
            for (const int at : {0, 17, 63, 64, large - 1}) {
                QByteArray picture(large, 'B');
                picture[at] = outside;
                QTest::addRow("'%c' at %d of a large picture", outside, at)
                    << "image_data" << QString::fromLatin1(picture) << 16;
            }
        }
    }
    void badCardRowIsLeftOut()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(int, pictureBytes);
        const QUuid year = QUuid::createUuid();
        QJsonArray rows;
        for (int i = 0; i < 3; ++i)
            rows.append(cardRow(year, QByteArray(pictureBytes, 'B')));
        QJsonObject bad = rows[1].toObject();
        bad.insert(key, value);
        rows[1] = bad;
        ScriptedServer server;
        server.body = QJsonDocument(rows).toJson(QJsonDocument::Compact);
        auto gateway = makeGateway(BackendConfiguration::fromValues(server.url(), QStringLiteral("anon-key")));
        PlenwickTest::LogCapture log;
        const QList<SyncCard> cards = run(gateway->manager->fetchCards(year));
        QCOMPARE(cards.size(), 2);
        QCOMPARE(cards[0].id, QUuid::fromString(rows[0].toObject().value("id").toString()));
        QCOMPARE(cards[1].id, QUuid::fromString(rows[2].toObject().value("id").toString()));
        QCOMPARE(cards[1].imageData, std::optional<QByteArray>(QByteArray(pictureBytes, 'B')));
        QVERIFY(log.contains(QStringLiteral("[SupabaseManager] ❌ Skipping card row ")
                             + bad.value("id").toString().toUpper() + ": "));
        QVERIFY(log.contains(QStringLiteral("📦 Found 2 cards for timeline")));
    }

    // The next page of a year's rows is asked for while the page before it is
    // being taken, and no further: at most two pages are held. A take that stops
    // the paging gets no more rows.
    void nextPageIsFetchedWhileOneIsTaken_data()
    {
        QTest::addColumn<int>("stopAfter"); // pages taken before the take says stop; 0: never
        QTest::addColumn<QList<qsizetype>>("madeWhenTaken");
        QTest::addColumn<qsizetype>("received");
        QTest::newRow("every page") << 0 << QList<qsizetype>{2, 3} << qsizetype(2);
        QTest::newRow("stopped after the first") << 1 << QList<qsizetype>{2} << qsizetype(1);
    }
    void nextPageIsFetchedWhileOneIsTaken()
    {
        QFETCH(int, stopAfter);
        QFETCH(QList<qsizetype>, madeWhenTaken);
        QFETCH(qsizetype, received);
        const QUuid year = QUuid::createUuid();
        ScriptedServer server;
        // Pages of one row: two rows, then an empty page.
        for (int i = 0; i < 2; ++i)
            server.firstBodies << QJsonDocument(QJsonArray{cardRow(year, "/9j/AAAA")}).toJson(QJsonDocument::Compact);
        server.body = "[]";
        auto network = std::make_shared<RecordingNetwork>();
        SupabaseManager::Options options = scriptedOptions(server, network);
        options.cardPaging.firstRows = 1;
        options.cardPaging.maxRows = 1;
        SupabaseManager gateway(options);

        // Each take waits (for a while at most) for the request of the page after it.
        QList<qsizetype> made;
        const SupabaseManager::CardPageTaker take = [&](QList<SyncCard> rows) -> QCoro::Task<bool> {
            const qsizetype taken = made.size() + 1;
            QElapsedTimer clock;
            clock.start();
            while (network->made() <= taken && clock.elapsed() < 5000)
                co_await QCoro::sleepFor(std::chrono::milliseconds(2));
            made.append(network->made());
            co_return !rows.isEmpty() && made.size() != stopAfter;
        };
        QCOMPARE(run(gateway.fetchCardPages(year, take)), received);
        QCOMPARE(made, madeWhenTaken);
        QCOMPARE(network->made(), madeWhenTaken.last());
    }

    // Each page after the first is asked for from the last row id found at the end
    // of the answer before it, before that answer is decoded; the decoded rows must
    // confirm it. The next page starts after the answer's last row even when that
    // row is left out, and a page is the last only when the answer held fewer rows
    // than asked for.
    void pagesFollowTheAnswersLastRow_data()
    {
        QTest::addColumn<QList<QByteArray>>("pages"); // then empty answers
        QTest::addColumn<int>("rowsPerPage");
        QTest::addColumn<qsizetype>("cards"); // -1: the fetch fails
        const QUuid year = QUuid::createUuid();
        const auto row = [&] { return cardRow(year, "/9j/AAAA"); };
        const auto page = [](const QList<QJsonObject> &rows) {
            QJsonArray array;
            for (const QJsonObject &row : rows)
                array.append(row);
            return QJsonDocument(array).toJson(QJsonDocument::Compact);
        };
        const QString stranger = QStringLiteral("00000000-0000-4000-8000-0000ffffffff");

        // The ids rise as rows are made, and each page must follow the one before it.
        const QJsonObject readable = row();
        QJsonObject unreadable = row();
        unreadable.insert("timestamp", "20000-03-05T10:00:00+00:00");
        QTest::newRow("full page whose last row is left out")
            << QList<QByteArray>{page({readable, unreadable}), page({row()})} << 2 << qsizetype(2);

        // An id key written inside the notes is text, not a key.
        QByteArray before = page({row()});
        QJsonObject quoting = row();
        quoting.insert("notes", QStringLiteral("x\",\"id\":\"%1\", \"id\" : \"%1").arg(stranger));
        QTest::newRow("id key inside the notes") << QList<QByteArray>{before, page({quoting})} << 1 << qsizetype(2);

        // A nested "id" after the row's own is what is found at the end.
        before = page({row()});
        QByteArray nested = page({row()});
        nested.chop(2);
        nested += QStringLiteral(R"(,"extra":{"id":"%1"}}])").arg(stranger).toUtf8();
        QTest::newRow("last id not confirmed") << QList<QByteArray>{before, nested} << 1 << qsizetype(-1);
        // An id written with an escape is not found at the end, but reads.
        const QByteArray escaped = QStringLiteral(R"([{"id":"\u0030%1"}])").arg(stranger.mid(1)).toUtf8();
        QTest::newRow("no id found at the end") << QList<QByteArray>{page({row()}), escaped} << 1 << qsizetype(-1);
    }
    void pagesFollowTheAnswersLastRow()
    {
        QFETCH(QList<QByteArray>, pages);
        QFETCH(int, rowsPerPage);
        QFETCH(qsizetype, cards);
        ScriptedServer server;
        server.firstBodies = pages;
        server.body = "[]";
        auto network = std::make_shared<RecordingNetwork>();
        SupabaseManager::Options options = scriptedOptions(server, network);
        options.cardPaging.firstRows = rowsPerPage;
        options.cardPaging.maxRows = rowsPerPage;
        SupabaseManager gateway(options);
        if (cards < 0) {
            const auto error = errorOf(gateway.fetchCards(QUuid::createUuid()));
            QVERIFY(error);
            QCOMPARE(error->errorCase(), Case::invalidResponse);
            return;
        }
        const QList<SyncCard> fetched = run(gateway.fetchCards(QUuid::createUuid()));
        QCOMPARE(fetched.size(), cards);
        // Every page after the first starts after the last row of the one before it.
        // The last page is known once decoded: the page asked for after it is let go.
        QTRY_COMPARE(network->made(), pages.size() + 1);
        for (qsizetype i = 1; i <= pages.size(); ++i) {
            const QJsonArray before = QJsonDocument::fromJson(pages[i - 1]).array();
            const QString lastId = before.last().toObject().value("id").toString();
            const QString query = network->requests[i].query();
            QVERIFY2(query.contains("id=gt." + lastId), qPrintable(query));
        }
    }

    // A gateway destroyed while a request waits for its answer stops its network
    // thread at once and never resumes the waiting call.
    void destroyedWithRequestInFlight()
    {
        QTcpServer silent; // accepts and never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const QString url = QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort());
        auto gateway = makeGateway(BackendConfiguration::fromValues(url, QStringLiteral("anon-key")));
        auto resumed = std::make_shared<bool>(false);
        auto pending = [](SupabaseManager *manager, std::shared_ptr<bool> resumed) -> QCoro::Task<void> {
            try {
                co_await manager->getSharedTimeline(QUuid::createUuid());
            } catch (const SupabaseError &) {
            }
            *resumed = true;
        }(gateway->manager.get(), resumed);
        QTRY_VERIFY(silent.hasPendingConnections());
        QCOMPARE(gateway->network->made(), 1);
        gateway.reset();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QVERIFY(!*resumed);
    }
};

QTEST_GUILESS_MAIN(TestSyncGateway)
#include "tst_sync_gateway.moc"
