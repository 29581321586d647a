// The gateway against the local backend (a real PostgreSQL with the project's row
// rules): accounts, the session rules, shared years, card rows and joining.
#include "AuthSession.h"
#include "BackendHttp.h"
#include "CardFileContent.h"
#include "FileTimeline.h"
#include "GatewayTestSupport.h"
#include "TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace GatewayTest;
using Case = SupabaseError::Case;

class TestSyncGateway : public QObject
{
    Q_OBJECT

    LocalBackend m_backend;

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
        QStringList order;
        connect(gateway->manager.get(), &SupabaseManager::currentUserChanged, this, [&] { order << "user"; });
        connect(gateway->manager.get(), &SupabaseManager::isAuthenticatedChanged, this, [&] { order << "flag"; });
        const QString email = randomEmail();
        QCOMPARE(run(gateway->manager->signUp(email, kPassword)), SignUpResult::signedIn);
        QVERIFY(gateway->manager->isAuthenticated());
        QCOMPARE(gateway->manager->currentUser().email, email);
        QCOMPARE(order, QStringList({"user", "flag"}));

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
        // Restored with 90 s left: no request at launch; 50 s later a call refreshes
        // first, once, however many callers wait for it.
        before.expiresAt = QDateTime::currentDateTimeUtc().addSecs(90);
        signedUp->store->items.insert(signedUp->manager->sessionKey(), before.toStoredJson());
        auto gateway = makeGateway(m_backend.configuration(), signedUp->store);
        QVERIFY(gateway->manager->isAuthenticated());
        QVERIFY(gateway->network->requests.isEmpty());
        gateway->clockNow = QDateTime::currentDateTimeUtc().addSecs(40);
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
            QSKIP("PLENWICK_TEST_JWT_SECRET is not set");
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
        gateway->clockNow = storedSession(*gateway).expiresAt.addSecs(-5);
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

        second->clockNow = storedSession(*second).expiresAt.addSecs(-5);
        QCOMPARE(errorOf(second->manager->fetchSharedTimelines())->errorCase(), Case::notAuthenticated);
        QVERIFY(!second->manager->isAuthenticated());
        QVERIFY(second->store->items.isEmpty());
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
