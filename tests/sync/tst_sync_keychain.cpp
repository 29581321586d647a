// The session kept and restored through QtKeychain in a real Secret Service
// (gnome-keyring on a private D-Bus session, started by with-private-keyring).
#include "AuthSession.h"
#include "GatewayTestSupport.h"
#include "KeychainSecretStore.h"
#include "TestSupport.h"

#include <QTest>

using namespace GatewayTest;

class TestSyncKeychain : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    void sessionSurvivesARestart()
    {
        // The variable's value is the reason shown in the skip message, so the run's log says why
        // the keychain part did not run.
        if (qEnvironmentVariableIsSet("PLENWICK_TEST_NO_KEYRING"))
            QSKIP(
                qPrintable(QStringLiteral("No keychain daemon: ") + qEnvironmentVariable("PLENWICK_TEST_NO_KEYRING")));
        // A missing local backend fails the test rather than skipping it, unlike a missing
        // keychain daemon.
        const LocalBackend backend = localBackend();
        if (!backend.available())
            QFAIL(PlenwickTest::kNoLocalBackend);

        // The keychain itself: a missing item, a write, a read, a removal.
        KeychainSecretStore keychain(QStringLiteral("Plenwick-test-") + QUuid::createUuid().toString(QUuid::Id128));
        // The probe uses a service name made unique by a fresh UUID, so no earlier run's item can
        // be found; unavailable means skip, and anything else but notFound fails.
        const auto missing = run(keychain.read(QStringLiteral("nothing")));
        if (missing.status == SecretStore::Status::unavailable)
            QSKIP("The Secret Service did not answer");
        QCOMPARE(missing.status, SecretStore::Status::notFound);

        // Each gateway uses the default keychain service and waits for its session restore, so
        // isAuthenticated reflects what the keychain held when it was built.
        auto makeGateway = [&] {
            SupabaseManager::Options options;
            options.configuration = backend.configuration();
            options.secretStore = std::make_shared<KeychainSecretStore>(); // service "Plenwick"
            auto gateway = std::make_unique<SupabaseManager>(options);
            awaitSessionRestore(*gateway);
            return gateway;
        };
        auto first = makeGateway();
        QVERIFY(!first->isAuthenticated());
        QCOMPARE(run(first->signUp(randomEmail(), kPassword)), SignUpResult::signedIn);
        const QUuid user = first->currentUser().id;

        // A separate store reads the item under the gateway's own sessionKey, showing the session
        // was written to the keychain itself.
        const auto stored = run(KeychainSecretStore().read(first->sessionKey()));
        QCOMPARE(stored.status, SecretStore::Status::ok);
        QCOMPARE(AuthSession::fromStoredJson(stored.value)->user.id, user);

        // A second gateway in the same process stands in for a restart: it can only be signed in
        // by restoring from the keychain.
        auto second = makeGateway();
        QVERIFY(second->isAuthenticated());
        QCOMPARE(second->currentUser().id, user);

        // Signing out must delete the item, so a third gateway built afterwards starts signed out.
        run(second->signOut());
        QCOMPARE(run(KeychainSecretStore().read(second->sessionKey())).status, SecretStore::Status::notFound);
        QVERIFY(!makeGateway()->isAuthenticated());
    }
};

QTEST_GUILESS_MAIN(TestSyncKeychain)
#include "tst_sync_keychain.moc"
