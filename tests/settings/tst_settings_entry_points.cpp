// The main window's ways into the settings window (Sign In to Share, Share Year
// in a year tab's menu) and the shared caption of a year tab, with the window's
// own gateway pointed at the local backend.

#include "ContentStateView.h"
#include "ContentView.h"
#include "FileTimelineTabView.h"
#include "SettingsView.h"
#include "ShareSection.h"
#include "SupabaseManager.h"
#include "TestSupport.h"
#include "TimelineShareRow.h"
#include "TopBarView.h"
#include "WindowTestSupport.h"
#include "YearTabStrip.h"

#include <QAction>
#include <QCoroTask>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QUuid>

using namespace WindowTest;

namespace {

bool haveBackend()
{
    return qEnvironmentVariableIsSet("PLENWICK_TEST_BACKEND_URL")
        && qEnvironmentVariableIsSet("PLENWICK_TEST_ANON_KEY");
}

QAction *shareAction(QMenu *menu)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == QStringLiteral("Share Year"))
            return action;
    }
    return nullptr;
}

} // namespace

class SettingsEntryPointsTest : public QObject
{
    Q_OBJECT

    QStringList m_alerts;

private slots:
    void initTestCase()
    {
        PlenwickTest::pinEnvironment();
        useTestLocalization();
        // The window's gateway is the process-wide one: it reads these when first used.
        if (haveBackend()) {
            qputenv("PLENWICK_BACKEND_URL", qgetenv("PLENWICK_TEST_BACKEND_URL"));
            qputenv("PLENWICK_BACKEND_ANON_KEY", qgetenv("PLENWICK_TEST_ANON_KEY"));
        }
        // The sessions made here never reach a keychain of the machine.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plenwick-test-bus");
        SettingsView::setAlertPresenterForTesting(
            [this](SettingsView *, const QString &, const QString &message) { m_alerts.append(message); });
    }

    void cleanupTestCase() { SettingsView::setAlertPresenterForTesting({}); }

    // Without any year the welcome page's Sign In to Share opens Sharing & Sync,
    // which asks a signed-out user to sign in; no year waits to be shared.
    void signInToShareOpensSharingAndSync()
    {
        StoreFixture fixture;
        QVERIFY(fixture.deleteYear(fixture.year(0)));
        ContentWindow shown(fixture.store.get());
        ContentView *view = shown.view;
        QTRY_COMPARE(view->contentState(), ContentView::ContentState::Welcome);
        QPushButton *signIn = namedChild<QPushButton>(view, "signInToShareButton");
        QVERIFY(signIn->isVisible());
        signIn->click();
        QVERIFY(view->showingSettings());
        SettingsView *settings = openSettings(view);
        QCOMPARE(settings->selectedTab(), SettingsTab::Sync);
        QVERIFY(!settings->timelineToShare());
        QVERIFY(namedChild<QWidget>(settings, "signInNotice")->isVisible());
        namedChild<QPushButton>(settings, "doneButton")->click();
        QTRY_VERIFY(!view->showingSettings());
    }

    // Share Year in the menu of an inactive tab; then, signed in, Make Shared in
    // the window gives that tab its "Shared" caption.
    void shareYearFromTheTabMenuAndTheBadge()
    {
        StoreFixture fixture;
        QVERIFY(fixture.createYear(QStringLiteral("Trip")));
        ContentWindow shown(fixture.store.get());
        ContentView *view = shown.view;
        QTRY_VERIFY(view->selectedYear());
        YearTabStrip *strip = view->topBar()->tabStrip();
        const FileTimeline trip = fixture.year(1);
        QTRY_VERIFY(strip->tab(trip.id));
        FileTimelineTabView *tab = strip->tab(trip.id);
        QVERIFY(!tab->isActive());

        SupabaseManager *gateway = SupabaseManager::shared();
        if (haveBackend()) {
            const QString email =
                QStringLiteral("badge.") + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral("@example.com");
            QCOMPARE(QCoro::waitFor(gateway->signUp(email, QStringLiteral("correct-horse-42"))),
                     SignUpResult::signedIn);
        }

        std::unique_ptr<QMenu> menu(tab->createContextMenu(nullptr));
        QAction *share = shareAction(menu.get());
        QVERIFY(share);
        share->trigger();
        QCOMPARE(view->selectedYear()->id, trip.id);
        QVERIFY(tab->isActive());
        QVERIFY(view->showingSettings());
        SettingsView *settings = openSettings(view);
        QCOMPARE(settings->selectedTab(), SettingsTab::Sync);
        QCOMPARE(settings->timelineToShare()->id, trip.id);
        TimelineShareRow *row = shareRow(settings->shareSection(), trip.id);
        QVERIFY(row && row->isHighlighted());

        if (!haveBackend()) {
            settings->close();
            QFAIL(PlenwickTest::kNoLocalBackend);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!row->isCheckingStatus(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->isCheckingSharedStatus(), 10000);
        QVERIFY(!tab->isShared());
        QVERIFY(tab->captionText().isEmpty());
        namedChild<QPushButton>(row, "makeSharedButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(row->showingCode(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(tab->isShared(), 10000);
        QCOMPARE(tab->captionText(), QStringLiteral("Shared"));
        namedChild<QPushButton>(settings, "doneButton")->click();
        QTRY_VERIFY(!view->showingSettings());

        // A new window of the same user finds the year shared.
        delete view;
        auto *again = new ContentView(fixture.store.get(), &shown.window);
        again->resize(shown.window.size());
        again->show();
        QTRY_VERIFY(again->topBar()->tabStrip()->tab(trip.id));
        FileTimelineTabView *fresh = again->topBar()->tabStrip()->tab(trip.id);
        QTRY_VERIFY_WITH_TIMEOUT(fresh->isShared(), 10000);
        QCoro::waitFor(gateway->signOut());
        QTRY_VERIFY(!fresh->isShared());
    }
};

QTEST_MAIN(SettingsEntryPointsTest)
#include "tst_settings_entry_points.moc"
