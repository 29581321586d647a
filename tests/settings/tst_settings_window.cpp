/*
 * Drives the settings window and the parts it hosts (account, sharing rows, sync, joining) through
 * a real SettingsView, SharingController, FileSystemDataManager and gateway, checking both widget
 * state and what reaches the backend. init builds a fresh temporary store, an English
 * LocalizationManager installed as the shared one, a gateway, a FakeSync and a controller, in that
 * order; cleanup tears them down in reverse so the controller never outlives the store and gateway
 * it points at. Tests that talk to the backend start with REQUIRE_BACKEND and fail outright when
 * its variables are unset. NetworkSwitch redirects a gateway's requests to make the backend
 * unreachable or stalled, and FakeSync holds each manual synchronisation until the test finishes
 * it.
 */
#include "AccessibilityAudit.h"
#include "AccountSection.h"
#include "ApplicationActivationSource.h"
#include "FileSystemDataManager.h"
#include "JoinTimelineView.h"
#include "LocalizationManager.h"
#include "MemorySecretStore.h"
#include "RelativeTimeText.h"
#include "SettingsTestSupport.h"
#include "SettingsView.h"
#include "ShareSection.h"
#include "SharedYearSync.h"
#include "SharingController.h"
#include "Spinner.h"
#include "SupabaseManager.h"
#include "SyncSection.h"
#include "TestClock.h"
#include "TestSupport.h"
#include "TimelineShareRow.h"
#include "WeekCalendar.h"

#include <QAccessible>
#include <QClipboard>
#include <QCoroTask>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>
#include <algorithm>
#include <atomic>

using namespace SettingsTest;
using namespace std::chrono_literals;

namespace {

// The confirm flag picks a second backend URL variable, used for the sign-up that must wait for
// e-mail confirmation; an unset variable gives an empty string.
QString backendUrl(bool confirm = false)
{
    return qEnvironmentVariable(confirm ? "PLENWICK_TEST_BACKEND_URL_CONFIRM" : "PLENWICK_TEST_BACKEND_URL");
}

// Only the plain URL and the anon key are checked here, so a test asking for the confirmation
// server relies on that variable being set as well.
bool haveBackend()
{
    return !backendUrl().isEmpty() && qEnvironmentVariableIsSet("PLENWICK_TEST_ANON_KEY");
}

// A failure line is a warning: some warning starts with the text.
bool loggedWarning(const PlenwickTest::LogCapture &log, const QString &start)
{
    // The entries are copied into one local list so that cbegin and cend below come from the same
    // object.
    const QList<PlenwickTest::LogCapture::Entry> entries = log.entries();
    return std::any_of(entries.cbegin(), entries.cend(), [&](const PlenwickTest::LogCapture::Entry &entry) {
        // A prefix match lets the test name the fixed start of a message while the error detail
        // after it varies from run to run.
        return entry.type == QtWarningMsg && entry.text.startsWith(start);
    });
}

// The do/while(false) wrapper makes the macro one statement, usable after an unbraced if; because
// QFAIL returns from the enclosing function, it only stops a test when written directly in the
// test slot, not inside a helper.
#define REQUIRE_BACKEND()                                                                                              \
    do {                                                                                                               \
        if (!haveBackend())                                                                                            \
            QFAIL(PlenwickTest::kNoLocalBackend);                                                                      \
    } while (false)

// Where a gateway's requests go: to the local backend; to a loopback port that
// nothing listens on (the backend cannot be reached); or to one that takes the
// connection and does not answer until the test lets the request fail (503).
class NetworkSwitch
{
public:
    // Backend passes requests through untouched; Unreachable sends them to a port that refuses
    // connections; Stalled sends them to a server that accepts and holds them until
    // releaseStalled.
    enum Mode { Backend, Unreachable, Stalled };

    NetworkSwitch()
    {
        // The first server only reserves a free loopback port: it is opened to learn the port
        // number and closed at once, so later connections to that port are refused.
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost);
        m_closedPort = closed.serverPort();
        closed.close();
        // The second server keeps listening for the switch's whole life, and every connection it
        // accepts is held unanswered.
        m_stalling.listen(QHostAddress::LocalHost);
        m_stalledPort = m_stalling.serverPort();
        // Each accepted socket is held; if a release already happened since the last setMode, the
        // late arrival is answered at once, which covers requests that were still connecting when
        // the test released them.
        QObject::connect(&m_stalling, &QTcpServer::newConnection, &m_stalling, [this] {
            while (QTcpSocket *socket = m_stalling.nextPendingConnection()) {
                m_held.append(socket);
                if (m_released)
                    releaseStalled();
            }
        });
    }

    // Resetting m_released makes the next Stalled phase hold its requests again instead of
    // answering them the moment they connect.
    void setMode(Mode mode)
    {
        m_mode = mode;
        m_released = false;
    }
    // The stalled requests fail now, also those still connecting: each is
    // answered "503 Service Unavailable".
    void releaseStalled()
    {
        // The flag is set before the loop so that connections accepted after this call are also
        // answered, through the newConnection handler.
        m_released = true;
        for (QTcpSocket *socket : std::as_const(m_held)) {
            // Content-Length 0 and Connection: close give the client a complete response it can
            // read as a failure, and the socket is then closed rather than kept for reuse.
            socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
        }
        // Answered sockets are dropped from the list so a later release does not write to them a
        // second time.
        m_held.clear();
    }
    // Each manager made by the returned function keeps a pointer back to this switch and reads its
    // mode on every request, so a mode change applies to the next request without remaking the
    // gateway.
    std::function<QNetworkAccessManager *()> factory()
    {
        return [this] { return new Network(this); };
    }

private:
    class Network : public QNetworkAccessManager
    {
    public:
        explicit Network(NetworkSwitch *owner) : m_owner(owner) {}

    protected:
        QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request,
                                     QIODevice *outgoing) override
        {
            const int mode = m_owner->m_mode;
            if (mode == Backend)
                return QNetworkAccessManager::createRequest(operation, request, outgoing);
            QNetworkRequest routed(request);
            QUrl url = request.url();
            url.setScheme(QStringLiteral("http"));
            url.setHost(QStringLiteral("127.0.0.1"));
            // Unreachable picks the freed port, so the connection is refused; Stalled picks the
            // held server's port, so the reply waits for releaseStalled.
            url.setPort(mode == Unreachable ? m_owner->m_closedPort : m_owner->m_stalledPort);
            routed.setUrl(url);
            return QNetworkAccessManager::createRequest(operation, routed, outgoing);
        }

    private:
        NetworkSwitch *m_owner;
    };

    // The mode starts as Backend, so a fresh switch leaves a gateway talking to the real backend
    // until the test changes it.
    std::atomic<int> m_mode{Backend};
    quint16 m_closedPort = 0;
    quint16 m_stalledPort = 0;
    QTcpServer m_stalling;
    // Sockets accepted in Stalled mode that are still waiting for their 503 answer.
    QList<QTcpSocket *> m_held;
    // True from releaseStalled until the next setMode; while true, newly accepted connections are
    // answered immediately.
    bool m_released = false;
};

// Without a backend the configuration stays at its default. Each gateway gets its own in-memory
// secret store and does not restore a session, so two gateways in one test can hold two different
// signed-in users without sharing credentials.
std::unique_ptr<SupabaseManager> makeGateway(bool confirmServer = false, NetworkSwitch *network = nullptr)
{
    SupabaseManager::Options options;
    if (haveBackend())
        options.configuration =
            BackendConfiguration::fromValues(backendUrl(confirmServer), qEnvironmentVariable("PLENWICK_TEST_ANON_KEY"));
    options.secretStore = std::make_shared<MemorySecretStore>();
    options.restoreSession = false;
    // Only a gateway built with a switch has its network replaced; the others use the manager the
    // options default to.
    if (network)
        options.makeNetwork = network->factory();
    return std::make_unique<SupabaseManager>(options);
}

QString uniqueEmail(const QString &tag)
{
    // Id128 gives 32 hex digits without braces or hyphens, e.g. "owner." + 32 digits +
    // "@example.com", so every run signs up a new account on the shared backend and never collides
    // with an earlier one.
    return tag + QLatin1Char('.') + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral("@example.com");
}

// The one password every test account uses; the wrong-password case and the sign-in after signing
// out depend on it.
const QString password = QStringLiteral("correct-horse-42");

// A manual synchronisation the test finishes by hand.
struct FakeSync
{
    // The completions are kept in call order; started counts every synchronisation the controller
    // began, including those not yet finished.
    QList<std::function<void(bool)>> pending;
    int started = 0;
    // The returned function captures this, so it stays valid across init's `m_sync = FakeSync()`
    // assignment, which replaces the contents but keeps the member's address.
    SharingController::ManualSync function()
    {
        return [this](std::function<void(bool)> done) {
            ++started;
            pending.append(std::move(done));
        };
    }
    // The oldest held synchronisation is completed first. On an empty list QVERIFY records the
    // failure and returns from this helper only, so the calling test keeps running.
    void finish(bool result)
    {
        QVERIFY(!pending.isEmpty());
        pending.takeFirst()(result);
    }
};

// Records the settings window's alerts instead of showing them.
struct AlertRecorder
{
    // The presenter is a process-wide hook, so a recorder records every alert the settings window
    // raises from its construction until its destruction, and only one should exist at a time.
    QStringList messages;
    AlertRecorder()
    {
        SettingsView::setAlertPresenterForTesting(
            [this](SettingsView *, const QString &, const QString &message) { messages.append(message); });
    }
    // Clearing the hook on destruction keeps a later test from writing into a destroyed recorder's
    // list.
    ~AlertRecorder() { SettingsView::setAlertPresenterForTesting({}); }
};

CardFileContent card(int day, const QString &notes)
{
    // A card with a random id, dated on the given day of the code's fixed month at noon UTC, with
    // the given notes and no fourth field; card(6, ...) and card(13, ...) land a week apart.
    return {QUuid::createUuid(), QDateTime(QDate(2025, 1, day), QTime(12, 0), QTimeZone::utc()), notes, std::nullopt};
}

} // namespace

// Each test slot runs between init and cleanup, so every test gets its own temporary directory,
// store, gateway, FakeSync and controller.
class SettingsWindowTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LocalizationManager> m_texts;
    std::unique_ptr<SupabaseManager> m_gateway;
    std::unique_ptr<FileSystemDataManager> m_store;
    // A source the tests trigger by hand: emitting becameActive stands for the application being
    // activated.
    ApplicationActivationSource m_activation;
    FakeSync m_sync;
    std::unique_ptr<SharingController> m_controller;

    // The store lives under the temporary directory. The wait ends only when loading is over and
    // at least one timeline exists, because the tests take timelines().constFirst() straight away;
    // a failed wait returns from this helper only.
    void makeStore(SupabaseManager *gateway)
    {
        FileSystemDataManager::Options options;
        options.rootDirectory = m_dir->path() + QStringLiteral("/Plenwick");
        m_store = std::make_unique<FileSystemDataManager>(options);
        QTRY_VERIFY_WITH_TIMEOUT(!m_store->isLoadingTimelines() && !m_store->timelines().isEmpty(), 10000);
    }

    // makeSharedWait and activationGrace are shortened so tests do not sit through real delays.
    // With fakeSync false no manualSync is set, leaving the controller to its own synchronisation,
    // as syncNowAndJoinRunThePull needs.
    SharingController::Options controllerOptions(bool fakeSync = true)
    {
        SharingController::Options options;
        if (fakeSync)
            options.manualSync = m_sync.function();
        options.activationSource = &m_activation;
        options.makeSharedWait = 20ms;
        options.activationGrace = 0ms;
        return options;
    }

    void makeController(SharingController::Options options)
    {
        // The new controller is built before the old one is released by the assignment, so the old
        // one's destructor runs last.
        m_controller = std::make_unique<SharingController>(m_store.get(), m_gateway.get(), options);
    }

    // A gateway whose network the test switches, with a store and controller over it.
    void useNetwork(NetworkSwitch &network, SharingController::Options options)
    {
        // Gateway first, then the store, then the controller, which needs both.
        m_gateway = makeGateway(false, &network);
        makeStore(m_gateway.get());
        makeController(std::move(options));
    }

    // The window is made non-modal so showing it does not block the test, and the returned pointer
    // owns it: resetting it is how the tests close and destroy a window.
    std::unique_ptr<SettingsView> showView(SettingsTab tab = SettingsTab::General,
                                           std::optional<FileTimeline> toShare = std::nullopt)
    {
        auto view = std::make_unique<SettingsView>(m_store.get(), m_controller.get(), tab, toShare);
        view->setWindowModality(Qt::NonModal);
        view->show();
        return view;
    }

    void signUp(SupabaseManager &gateway, const QString &email)
    {
        // waitFor runs the event loop until the coroutine ends; anything other than signedIn (such
        // as a sign-up that awaits confirmation) fails the calling test's check.
        const SignUpResult result = QCoro::waitFor(gateway.signUp(email, password));
        QCOMPARE(result, SignUpResult::signedIn);
        QVERIFY(gateway.isAuthenticated());
    }

    // Waits up to 10 s for the store's callback; a timeout and a failed creation both give
    // nullopt, which callers check with QVERIFY.
    std::optional<FileTimeline> createYear(const QString &name)
    {
        std::optional<FileTimeline> made;
        bool done = false;
        m_store->createTimeline(name, [&](std::optional<FileTimeline> year) {
            made = year;
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done; }, 10000))
            return std::nullopt;
        return made;
    }

    // Saves a new card into the given year and waits up to 10 s for the store to confirm it.
    void saveCard(const CardFileContent &content, const FileTimeline &year)
    {
        bool done = false;
        m_store->saveCard(content, std::nullopt, year, [&](std::optional<CardFileContent> saved) {
            QVERIFY(saved);
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
    }

private slots:
    // The environment is pinned once for the whole test run, before any slot builds windows.
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    // The localization manager is installed and set to English before any widget is built, so
    // every string the tests compare is the English one; m_sync is reset before the controller
    // takes its function so started counts from zero.
    void init()
    {
        m_dir = PlenwickTest::makeTempDir();
        m_texts = std::make_unique<LocalizationManager>(nullptr);
        LocalizationManager::setSharedForTesting(m_texts.get());
        m_texts->setLanguage(SupportedLanguage::English);
        m_gateway = makeGateway();
        makeStore(m_gateway.get());
        m_sync = FakeSync();
        makeController(controllerOptions());
    }

    // The controller goes first because it holds pointers into the store and the gateway; the
    // clipboard is emptied so a copied share code does not carry into the next test.
    void cleanup()
    {
        m_controller.reset();
        m_store.reset();
        m_gateway.reset();
        LocalizationManager::setSharedForTesting(nullptr);
        m_texts.reset();
        QGuiApplication::clipboard()->clear();
    }

    // Navigation rules: the tab the window asks for, the year to share, Done and Escape.
    void navigation()
    {
        // The first year of the fresh store is the one passed as the year to share in the blocks
        // below.
        const FileTimeline year = m_store->timelines().constFirst();
        {
            auto view = showView(SettingsTab::About);
            QCOMPARE(view->selectedTab(), SettingsTab::About);
            QSignalSpy tabs(view.get(), &SettingsView::selectedTabChanged);
            QListWidget *list = view->tabList();
            // The click lands at the centre of the General row as the list draws it, so it goes
            // through the same path a user's click would.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                              list->visualItemRect(tabItem(view.get(), SettingsTab::General)).center());
            // Exactly one change signal, carrying General: switching from About emits once and no
            // intermediate tab is reported.
            QCOMPARE(tabs.count(), 1);
            QCOMPARE(tabs.at(0).at(0).value<SettingsTab>(), SettingsTab::General);
        }
        {
            // Opened to share a year: Sharing & Sync, that row marked; Done forgets it.
            auto view = showView(SettingsTab::General, year);
            // Passing a year to share overrides the requested General tab, and the window opens on
            // Sharing & Sync with that year's row highlighted.
            QCOMPARE(view->selectedTab(), SettingsTab::Sync);
            QVERIFY(shareRow(view->shareSection(), year.id)->isHighlighted());
            QSignalSpy cleared(view.get(), &SettingsView::timelineToShareCleared);
            namedChild<QPushButton>(view.get(), "doneButton")->click();
            // Done emits timelineToShareCleared exactly once, drops the year and hides the window.
            QCOMPARE(cleared.count(), 1);
            QVERIFY(!view->timelineToShare());
            QVERIFY(!view->isVisible());
        }
        {
            // Escape closes as Done does.
            auto view = showView(SettingsTab::General, year);
            QSignalSpy cleared(view.get(), &SettingsView::timelineToShareCleared);
            // Escape goes through the same path as Done: the same single cleared signal and a
            // hidden window.
            QTest::keyClick(view.get(), Qt::Key_Escape);
            QCOMPARE(cleared.count(), 1);
            QVERIFY(!view->isVisible());
        }
        {
            // Closed another way, the year to share is kept.
            auto view = showView(SettingsTab::General, year);
            QSignalSpy cleared(view.get(), &SettingsView::timelineToShareCleared);
            // A plain close() emits no cleared signal, so the year to share is only forgotten
            // through Done or Escape.
            view->close();
            QCOMPARE(cleared.count(), 0);
        }
    }

    // Titles are whole in every language, "&" shows as it stands, the menu names stay.
    void titlesFitInEveryLanguage_data()
    {
        // Three languages are enough to vary the length of the titles and button texts being
        // measured.
        QTest::addColumn<SupportedLanguage>("language");
        QTest::newRow("en") << SupportedLanguage::English;
        QTest::newRow("da") << SupportedLanguage::Danish;
        QTest::newRow("ca") << SupportedLanguage::Catalan;
    }

    void titlesFitInEveryLanguage()
    {
        QFETCH(SupportedLanguage, language);
        auto view = showView(SettingsTab::Sync);
        // The language is changed after the window is shown, so this checks retranslation of a
        // live window; processEvents lets the queued relayout run before measuring.
        m_texts->setLanguage(language);
        QApplication::processEvents();
        const QString title = m_texts->localizedString(TranslationKey::sharingSync);
        QListWidgetItem *tab = tabItem(view.get(), SettingsTab::Sync);
        QCOMPARE(tab->text(), title);
        // Child 1 is the Sharing & Sync row: the list runs General, Sharing & Sync, About, as the
        // arrow keys in tabListShowsThePageItChooses show.
        QCOMPARE(QAccessible::queryAccessibleInterface(view->tabList())->child(1)->text(QAccessible::Name), title);
        // tabRowWidth gives the width the title needs in the list's font, so a narrower list would
        // elide it.
        QVERIFY(view->tabList()->width() >= SettingsView::tabRowWidth(view->tabList()->fontMetrics(), title));
        QVERIFY(view->tabList()->visualItemRect(tab).width() >= view->tabList()->width());
        // Only buttons visible in the window and carrying text are measured; each must be at least
        // as wide as its size hint, so no label is cut in any language.
        for (QPushButton *button : view->findChildren<QPushButton *>()) {
            if (button->isVisibleTo(view.get()) && !button->text().isEmpty())
                QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(button->text()));
        }
        // The language menu shows the language's own name, which stays the same whatever the
        // interface language.
        QCOMPARE(namedChild<QToolButton>(view.get(), "languageMenuButton")->text(),
                 SettingsView::languageName(language));
    }

    // The relative time of the last synchronisation, in the system locale's short style.
    void relativeTime()
    {
        // A fixed instant replaces the machine's clock, so the expected strings never depend on
        // when the test runs.
        const QDateTime now(QDate(2025, 3, 12), QTime(10, 0), QTimeZone::utc());
        // Five minutes before now gives the abbreviated "5 min. ago"; two hours gives "2 hr. ago".
        QCOMPARE(RelativeTimeText::format(now.addSecs(-5 * 60), now, "en_US"), QStringLiteral("5 min. ago"));
        QCOMPARE(RelativeTimeText::format(now.addSecs(-2 * 3600), now, "en_US"), QStringLiteral("2 hr. ago"));
        // A zero difference still renders as a past time, containing "ago".
        QVERIFY(RelativeTimeText::format(now, now, "en_US").contains(QStringLiteral("ago")));
        // The Danish rendering keeps the number and unit but not the English word, so the locale
        // argument is honoured rather than ignored.
        QVERIFY(RelativeTimeText::format(now.addSecs(-5 * 60), now, "da_DK").contains(QStringLiteral("5 min")));
        QVERIFY(!RelativeTimeText::format(now.addSecs(-5 * 60), now, "da_DK").contains(QStringLiteral("ago")));
    }

    // "Last synced" counts from the program's clock (the store's calendar's), not
    // the machine's, and reads it anew each time.
    void lastSyncedCountsFromTheProgramClock()
    {
        PlenwickTest::TestClock clock(QDateTime(QDate(2025, 3, 12), QTime(10, 0), QTimeZone::utc()));
        FileSystemDataManager::Options options;
        options.rootDirectory = m_dir->path() + QStringLiteral("/Clocked");
        // The calendar is given the test clock, and the sync section reads time through the
        // store's calendar, not the system clock.
        options.calendar = std::make_shared<WeekCalendar>(QByteArray("en_US"), QTimeZone::utc(), clock.clock());
        // A separate store in its own directory, so the clock-driven one does not touch m_store.
        FileSystemDataManager store(options);
        QTRY_VERIFY_WITH_TIMEOUT(!store.isLoadingTimelines(), 10000);
        SyncSection section(&store, m_controller.get());
        // The sync is recorded five minutes before the clock's now, and the label must show that
        // at once.
        store.recordSyncTime(clock.now().addSecs(-5 * 60));
        QCOMPARE(namedChild<QLabel>(&section, "lastSyncedLabel")->text(), QStringLiteral("Last synced: 5 min. ago"));
        // After two more hours the sync lies 125 minutes back; lastSyncedText reads the clock
        // again and rounds that to "2 hr. ago".
        clock.advance(2h);
        QCOMPARE(section.lastSyncedText(), QStringLiteral("Last synced: 2 hr. ago"));
    }

    // Decision 1 and the triggers: one timer, one in-flight guard for every trigger.
    void syncTriggersShareOneTimerAndOneGuard()
    {
        REQUIRE_BACKEND();
        AlertRecorder alerts;
        auto options = controllerOptions();
        // A 20 ms interval makes the timer fire many times within the test, so firings during a
        // running synchronisation can be observed.
        options.autoSyncInterval = 20ms;
        makeController(options);

        // Signed out: showing starts no timer, activation starts nothing.
        {
            auto view = showView(SettingsTab::Sync);
            // Signed out, showing the window starts no automatic timer.
            QVERIFY(!namedChild<QTimer>(m_controller.get(), "autoSyncTimer")->isActive());
            QVERIFY(namedChild<QWidget>(view.get(), "signInNotice")->isVisible());
            emit m_activation.becameActive();
            QCOMPARE(m_sync.started, 0);
        }
        // The account is made through the gateway directly, not the account section, so no sign-in
        // synchronisation is started by the window.
        signUp(*m_gateway, uniqueEmail(QStringLiteral("triggers")));

        auto view = showView(SettingsTab::Sync);
        QVERIFY(namedChild<QWidget>(view.get(), "signedInSections")->isVisible());
        QVERIFY(!namedChild<QWidget>(view.get(), "signInNotice")->isVisible());
        // Once signed in, showing the window starts the timer.
        QVERIFY(namedChild<QTimer>(m_controller.get(), "autoSyncTimer")->isActive());
        // The timer fires: one synchronisation; further firings, the activation
        // and Sync Now while it runs start none.
        QTRY_COMPARE(m_sync.started, 1);
        // The spy is attached after the first synchronisation started, so its two counted firings
        // both come while that one is still held.
        QSignalSpy firings(namedChild<QTimer>(m_controller.get(), "autoSyncTimer"), &QTimer::timeout);
        QTRY_VERIFY(firings.count() >= 2);
        emit m_activation.becameActive();
        view->performManualSync();
        // Two timer firings, an activation and Sync Now all came while the first synchronisation
        // was held, and none started another.
        QCOMPARE(m_sync.started, 1);
        QVERIFY(namedChild<QWidget>(view->syncSection(), "progressOverlay")->isVisible());
        QVERIFY(!namedChild<QPushButton>(view->syncSection(), "syncNowButton")->isEnabled());

        // A failure shows the alert; the timer goes on after the window closed.
        m_sync.finish(false);
        // The failed synchronisation raises exactly one alert, the localized sync failure text.
        QTRY_COMPARE(alerts.messages, QStringList{m_texts->localizedString(TranslationKey::syncFailed)});
        view->close();
        auto again = showView(SettingsTab::Sync);
        again->close();
        // The window is closed again before this wait, so the second start can only come from the
        // timer, which keeps running without a window.
        QTRY_COMPARE(m_sync.started, 2);
        QVERIFY(namedChild<QTimer>(m_controller.get(), "autoSyncTimer")->isActive());
        m_sync.finish(true);
        // A successful synchronisation adds no alert; only the earlier failure was reported.
        QCOMPARE(alerts.messages.size(), 1);
    }

    void activationRules()
    {
        REQUIRE_BACKEND();
        auto options = controllerOptions();
        // A 60 s grace covers the moment the window is shown, so an activation right after it must
        // not start a synchronisation.
        options.activationGrace = 60s;
        makeController(options);
        signUp(*m_gateway, uniqueEmail(QStringLiteral("activation")));
        {
            // The window's own showing: within the grace, nothing.
            auto view = showView(SettingsTab::General);
            emit m_activation.becameActive();
            QCOMPARE(m_sync.started, 0);
        }
        // A fresh controller with no grace: the activation below counts.
        makeController(controllerOptions());
        auto view = showView(SettingsTab::General);
        emit m_activation.becameActive();
        QCOMPARE(m_sync.started, 1);
        // The first synchronisation is still held, so this activation is skipped by the in-flight
        // guard.
        emit m_activation.becameActive(); // in flight: skipped
        QCOMPARE(m_sync.started, 1);
        m_sync.finish(true);
        QTRY_VERIFY(!m_controller->isSyncing());
        view->close();
        // With the window closed, an activation starts nothing, even though no synchronisation is
        // running.
        emit m_activation.becameActive();
        QCOMPARE(m_sync.started, 1);
    }

    // Account: sign-up and sign-in, wrong password, Return, sign-out.
    void accountSection()
    {
        REQUIRE_BACKEND();
        AlertRecorder alerts;
        auto view = showView(SettingsTab::Sync);
        AccountSection *account = view->accountSection();
        // Both fields start empty and the button is disabled; the checks below show the button
        // enabling once the password is non-empty, even with an email of only spaces.
        QVERIFY(!namedChild<QPushButton>(account, "signInButton")->isEnabled());
        namedChild<QLineEdit>(account, "emailField")->setText(QStringLiteral("   "));
        QVERIFY(!namedChild<QPushButton>(account, "signInButton")->isEnabled());
        namedChild<QLineEdit>(account, "passwordField")->setText(QStringLiteral("x"));
        QVERIFY(namedChild<QPushButton>(account, "signInButton")->isEnabled());

        const QString email = uniqueEmail(QStringLiteral("account"));
        namedChild<QLineEdit>(account, "emailField")->setText(email);
        namedChild<QLineEdit>(account, "passwordField")->setText(password);
        // Return in a field presses no button.
        QTest::keyClick(namedChild<QLineEdit>(account, "passwordField"), Qt::Key_Return);
        QTest::keyClick(namedChild<QLineEdit>(account, "emailField"), Qt::Key_Return);
        QVERIFY(!account->isSigningIn());
        QVERIFY(!m_gateway->isAuthenticated());

        namedChild<QPushButton>(account, "signUpButton")->click();
        // The busy state is set synchronously by the click, before any reply, and it disables Sign
        // In.
        QVERIFY(account->isSigningIn());
        QVERIFY(!namedChild<QPushButton>(account, "signInButton")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(m_gateway->isAuthenticated(), 10000);
        // value(0) gives an empty string while no alert exists yet, so QTRY keeps polling instead
        // of reading past the list's end.
        QTRY_COMPARE(alerts.messages.value(0), m_texts->localizedString(TranslationKey::signedInSuccessfully));
        // On success both fields are emptied, so the password does not stay in the window.
        QVERIFY(namedChild<QLineEdit>(account, "emailField")->text().isEmpty());
        QVERIFY(namedChild<QLineEdit>(account, "passwordField")->text().isEmpty());
        QCOMPARE(namedChild<QLabel>(account, "statusLabel")->text(), QStringLiteral("Signed In"));
        QCOMPARE(namedChild<QLabel>(account, "emailLine")->text(), QStringLiteral("Signed in as: ") + email);
        QVERIFY(namedChild<QWidget>(view.get(), "signedInSections")->isVisible());
        // Signing in starts one synchronisation; failing it adds the second alert after the
        // sign-in one.
        QTRY_COMPARE(m_sync.started, 1); // the synchronisation after signing in
        m_sync.finish(false);
        QTRY_COMPARE(alerts.messages.value(1), m_texts->localizedString(TranslationKey::syncFailed));

        namedChild<QPushButton>(account, "signOutButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!m_gateway->isAuthenticated(), 10000);
        // Signing out adds the third alert and brings back the sign-in notice.
        QTRY_COMPARE(alerts.messages.value(2), m_texts->localizedString(TranslationKey::signedOutSuccessfully));
        QVERIFY(namedChild<QWidget>(view.get(), "signInNotice")->isVisible());
        QCOMPARE(namedChild<QLabel>(account, "statusLabel")->text(), QStringLiteral("Not Signed In"));

        // Wrong password: the reason in red, the fields kept, no synchronisation.
        namedChild<QLineEdit>(account, "emailField")->setText(email);
        namedChild<QLineEdit>(account, "passwordField")->setText(QStringLiteral("wrong-password"));
        namedChild<QPushButton>(account, "signInButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!account->isSigningIn(), 10000);
        QVERIFY2(account->authErrorMessage().startsWith(QStringLiteral("Failed to sign in: ")),
                 qPrintable(account->authErrorMessage()));
        QVERIFY(namedChild<QLabel>(account, "errorLabel")->isVisible());
        QCOMPARE(namedChild<QLineEdit>(account, "emailField")->text(), email);
        QCOMPARE(namedChild<QLineEdit>(account, "passwordField")->text(), QStringLiteral("wrong-password"));
        // The failed sign-in started no synchronisation: the count is still the one from the first
        // sign-in.
        QCOMPARE(m_sync.started, 1);

        // Signing in again is a success and clears the failure.
        namedChild<QLineEdit>(account, "passwordField")->setText(password);
        namedChild<QPushButton>(account, "signInButton")->click();
        // The old error is cleared as soon as the new attempt starts, before the backend answers.
        QVERIFY(account->authErrorMessage().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(m_gateway->isAuthenticated(), 10000);
    }

    // Decision 4: a sign-up that waits for its e-mail confirmation says so and stays signed out.
    void signUpAwaitingConfirmation()
    {
        REQUIRE_BACKEND();
        AlertRecorder alerts;
        // The gateway, store and controller are all rebuilt so every part talks to the
        // confirmation server.
        m_gateway = makeGateway(true);
        makeStore(m_gateway.get());
        makeController(controllerOptions());
        auto view = showView(SettingsTab::Sync);
        AccountSection *account = view->accountSection();
        namedChild<QLineEdit>(account, "emailField")->setText(uniqueEmail(QStringLiteral("pending")));
        namedChild<QLineEdit>(account, "passwordField")->setText(password);
        namedChild<QPushButton>(account, "signUpButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!account->isSigningIn(), 10000);
        // Exactly one alert, asking for e-mail confirmation; no success alert and no sign-in.
        QCOMPARE(alerts.messages, QStringList{m_texts->localizedString(TranslationKey::confirmEmailToSignIn)});
        QVERIFY(!m_gateway->isAuthenticated());
        QVERIFY(namedChild<QPushButton>(account, "signInButton")->isVisibleTo(view.get()));
        QVERIFY(namedChild<QWidget>(view.get(), "signInNotice")->isVisible());
        // An unconfirmed sign-up leaves the user signed out, so no synchronisation starts.
        QCOMPARE(m_sync.started, 0);
    }

    // Make Shared uploads this year's cards, read apart from the shown ones (Decision 7);
    // the code is copied; rows keep their state while the list changes (Decision 8);
    // Decision 2: the work finishes with the window closed.
    void makeSharedAndJoin()
    {
        REQUIRE_BACKEND();
        signUp(*m_gateway, uniqueEmail(QStringLiteral("owner")));
        const FileTimeline shown = m_store->timelines().constFirst();
        // The "&" in the name checks that the row label shows the character as it stands.
        const std::optional<FileTimeline> shared = createYear(QStringLiteral("Summer & Friends"));
        QVERIFY(shared);
        saveCard(card(6, QStringLiteral("one")), *shared);
        saveCard(card(13, QStringLiteral("two")), *shared);
        saveCard(card(20, QStringLiteral("shown")), shown);
        // The other year's cards are loaded and kept, so the test can prove sharing reads the
        // shared year on its own and leaves the loaded cards alone.
        m_store->loadCards(shown);
        QTRY_VERIFY(!m_store->isLoadingCards() && m_store->idOfCurrentlyLoadedCards() == shown.id);
        const QList<CardFileContent> shownCards = m_store->selectedTimelineCards();

        auto view = showView(SettingsTab::Sync);
        TimelineShareRow *row = shareRow(view->shareSection(), shared->id);
        QVERIFY(row);
        QCOMPARE(namedChild<QLabel>(row, "nameLabel")->text(), QStringLiteral("Summer & Friends"));
        QCOMPARE(namedChild<QLabel>(row, "yearLabel")->text(), QString::number(shared->year));
        QTRY_VERIFY_WITH_TIMEOUT(!row->isCheckingStatus(), 10000);
        QVERIFY(!row->isShared());
        QVERIFY(namedChild<QPushButton>(row, "makeSharedButton")->isVisible());
        namedChild<QPushButton>(row, "makeSharedButton")->click();
        // The row turns to loading synchronously on the click, before any reply.
        QVERIFY(row->isLoading());
        QTRY_VERIFY_WITH_TIMEOUT(row->showingCode(), 10000);
        const QString code = row->timelineId();
        // Share codes are eight characters long here and in the tests below.
        QCOMPARE(code.size(), 8);
        QVERIFY(namedChild<QLabel>(row, "codeLabel")->isVisible());
        QCOMPARE(namedChild<QLabel>(row, "stateLabel")->text(), QStringLiteral("Shared"));
        namedChild<QPushButton>(row, "copyButton")->click();
        // Copy places exactly the shown code on the clipboard; cleanup empties the clipboard
        // afterwards.
        QCOMPARE(QGuiApplication::clipboard()->text(), code);

        // The year's first card and the two saved ones; none of the shown year's.
        const QList<SyncCard> uploaded = QCoro::waitFor(m_gateway->fetchCards(shared->id));
        QStringList notes;
        for (const SyncCard &row : uploaded)
            notes.append(row.notes.value_or(QString()));
        notes.sort();
        // Three uploaded cards: the year's first card plus the two saved ones; none from the
        // loaded year.
        QCOMPARE(notes.size(), 3);
        QVERIFY(notes.contains(QStringLiteral("one")) && notes.contains(QStringLiteral("two")));
        QVERIFY(!notes.contains(QStringLiteral("shown")));
        QCOMPARE(m_store->idOfCurrentlyLoadedCards(), std::optional(shown.id));
        QCOMPARE(m_store->selectedTimelineCards(), shownCards);

        // Another year added: the row is the same one and still shows its code.
        QVERIFY(createYear(QStringLiteral("Another")));
        // Three rows: the first year, the shared year and the newly created one.
        QTRY_COMPARE(shareRows(view->shareSection()).size(), 3);
        // The same row object is kept when the list grows, which is how it keeps showing the code
        // instead of rechecking.
        QCOMPARE(shareRow(view->shareSection(), shared->id), row);
        QVERIFY(row->showingCode());
        QCOMPARE(namedChild<QLabel>(row, "codeLabel")->text(), code);

        // A new window: the shared year shows Show Code, which shows the code at once.
        view.reset();
        auto second = showView(SettingsTab::Sync);
        TimelineShareRow *again = shareRow(second->shareSection(), shared->id);
        QTRY_VERIFY_WITH_TIMEOUT(!again->isCheckingStatus(), 10000);
        QVERIFY(again->isShared());
        QVERIFY(namedChild<QPushButton>(again, "showCodeButton")->isVisible());
        namedChild<QPushButton>(again, "showCodeButton")->click();
        // The code appears at once after Show Code, with no wait for the backend.
        QVERIFY(again->showingCode());
        QCOMPARE(again->timelineId(), code);

        // Make Shared of another year, then the window closes: the upload finishes.
        const FileTimeline other = m_store->timelines().constLast();
        saveCard(card(27, QStringLiteral("late")), other);
        TimelineShareRow *otherRow = shareRow(second->shareSection(), other.id);
        QTRY_VERIFY_WITH_TIMEOUT(!otherRow->isCheckingStatus(), 10000);
        // The spy is attached before the click so the completion cannot be missed.
        QSignalSpy done(m_controller.get(), &SharingController::timelineShared);
        namedChild<QPushButton>(otherRow, "makeSharedButton")->click();
        // The window is destroyed right after the click; the upload must still finish in the
        // controller.
        second.reset();
        QVERIFY(done.wait(10000));
        // Two cards: the year's first card plus "late".
        QCOMPARE(QCoro::waitFor(m_gateway->fetchCards(other.id)).size(), 2); // its first card and "late"

        // The second user joins with the code typed in lower case.
        auto joinerGateway = makeGateway();
        signUp(*joinerGateway, uniqueEmail(QStringLiteral("joiner")));
        // The owner's store is moved into joinerStore so m_store can point at the joiner's empty
        // store during the join; it is moved back at the end.
        auto joinerStore = std::move(m_store);
        QTemporaryDir joinerDir;
        FileSystemDataManager::Options storeOptions;
        storeOptions.rootDirectory = joinerDir.path() + QStringLiteral("/Plenwick");
        m_store = std::make_unique<FileSystemDataManager>(storeOptions);
        QTRY_VERIFY_WITH_TIMEOUT(!m_store->isLoadingTimelines(), 10000);
        // A new controller over the joiner's gateway and store, using the same FakeSync, so
        // m_sync.started counts the join's synchronisation.
        m_controller = std::make_unique<SharingController>(m_store.get(), joinerGateway.get(), controllerOptions());
        JoinTimelineView join(m_controller.get());
        // A 100 ms clearing delay lets the final check see the message vanish quickly.
        join.setMessageClearDelay(100ms);
        QVERIFY(!namedChild<QPushButton>(&join, "joinButton")->isEnabled());

        namedChild<QLineEdit>(&join, "codeField")->setText(QStringLiteral("nocode99"));
        // Return in the code field must not start a join.
        QTest::keyClick(namedChild<QLineEdit>(&join, "codeField"), Qt::Key_Return);
        QVERIFY(!join.isJoining());
        namedChild<QPushButton>(&join, "joinButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!join.isJoining(), 10000);
        // Decision 6: recognised by the error's case.
        QCOMPARE(join.errorMessage(),
                 QStringLiteral("Share code 'NOCODE99' not found. Please check the code and try again."));
        // A failed join keeps the typed code so the user can correct it.
        QCOMPARE(namedChild<QLineEdit>(&join, "codeField")->text(), QStringLiteral("nocode99"));

        // The real code typed in lower case still joins.
        namedChild<QLineEdit>(&join, "codeField")->setText(code.toLower());
        namedChild<QPushButton>(&join, "joinButton")->click();
        QVERIFY(join.errorMessage().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!join.isJoining(), 10000);
        QCOMPARE(join.successMessage(), QStringLiteral("Successfully joined Summer & Friends! Syncing..."));
        QVERIFY(namedChild<QLineEdit>(&join, "codeField")->text().isEmpty());
        // The join starts the first synchronisation of this FakeSync; the message says
        // "Syncing..." until the test finishes it.
        QCOMPARE(m_sync.started, 1);
        m_sync.finish(true);
        QTRY_COMPARE(join.successMessage(), QStringLiteral("Successfully joined and synced Summer & Friends!"));
        // The final message clears on its own after the 100 ms delay.
        QTRY_VERIFY(join.successMessage().isEmpty());
        m_store = std::move(joinerStore);
    }

    // With the real synchronisation of shared years: Sync Now shows the spinner,
    // then "Last synced: ..."; a join (code in lower case) brings the year and its
    // cards into the joiner's store.
    void syncNowAndJoinRunThePull()
    {
        REQUIRE_BACKEND();
        AlertRecorder alerts;
        signUp(*m_gateway, uniqueEmail(QStringLiteral("pull-owner")));
        const std::optional<FileTimeline> trip = createYear(QStringLiteral("Trip"));
        QVERIFY(trip);
        saveCard(card(6, QStringLiteral("beach")), *trip);
        std::optional<QString> code;
        // Sharing through the controller directly, without a window, to get a code for the joiner.
        m_controller->makeTimelineShared(*trip, [&](std::optional<QString> made) { code = made; });
        QTRY_VERIFY_WITH_TIMEOUT(code, 10000);

        auto joinerGateway = makeGateway();
        QTemporaryDir joinerDir;
        FileSystemDataManager::Options storeOptions;
        storeOptions.rootDirectory = joinerDir.path() + QStringLiteral("/Plenwick");
        FileSystemDataManager joinerStore(storeOptions);
        // The sync object is attached to the joiner's store before its timelines finish loading.
        SharedYearSync sync(&joinerStore, joinerGateway.get());
        QTRY_VERIFY_WITH_TIMEOUT(!joinerStore.isLoadingTimelines(), 10000);
        signUp(*joinerGateway, uniqueEmail(QStringLiteral("pull-joiner")));
        // No manual sync is set, so Sync Now and the join run the controller's own synchronisation
        // through the attached SharedYearSync.
        SharingController::Options options = controllerOptions(false);
        SharingController joiner(&joinerStore, joinerGateway.get(), options);
        joiner.setSharedYearSync(&sync);

        SettingsView view(&joinerStore, &joiner, SettingsTab::Sync, std::nullopt);
        view.setWindowModality(Qt::NonModal);
        view.show();
        SyncSection *section = view.syncSection();
        // Before any synchronisation the label shows the startup-sync text rather than a time.
        QCOMPARE(namedChild<QLabel>(section, "lastSyncedLabel")->text(),
                 m_texts->localizedString(TranslationKey::syncOnStartup));
        namedChild<QPushButton>(section, "syncNowButton")->click();
        QVERIFY(namedChild<QWidget>(section, "progressOverlay")->isVisible());
        // While the synchronisation runs, the spinner overlay shows and Sync Now is disabled.
        QVERIFY(!namedChild<QPushButton>(section, "syncNowButton")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!joiner.isSyncing(), 10000);
        QVERIFY(!namedChild<QWidget>(section, "progressOverlay")->isVisible());
        QVERIFY(namedChild<QPushButton>(section, "syncNowButton")->isEnabled());
        QVERIFY2(namedChild<QLabel>(section, "lastSyncedLabel")->text().startsWith(QStringLiteral("Last synced: ")),
                 qPrintable(namedChild<QLabel>(section, "lastSyncedLabel")->text()));
        // The real synchronisation raised no alert.
        QVERIFY(alerts.messages.isEmpty());

        // The spy is attached before the join so the pull's completion signal cannot be missed.
        QSignalSpy pulled(&sync, &SharedYearSync::timelinePullFinished);
        JoinTimelineView *join = view.findChild<JoinTimelineView *>();
        namedChild<QLineEdit>(join, "codeField")->setText(code->toLower());
        namedChild<QPushButton>(join, "joinButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(join->successMessage(), QStringLiteral("Successfully joined and synced Trip!"),
                                  10000);
        // The joined year is found by id: in the joiner's store it keeps the owner's year id.
        const auto joined = [&]() -> std::optional<FileTimeline> {
            for (const FileTimeline &year : joinerStore.timelines()) {
                if (year.id == trip->id)
                    return year;
            }
            return std::nullopt;
        };
        // The pull reports success once the year's making has started; it follows.
        QTRY_VERIFY_WITH_TIMEOUT(joined(), 10000);
        QCOMPARE(joined()->name, QStringLiteral("Trip"));
        // The last pull report carries the trip's id as its first argument.
        QTRY_VERIFY_WITH_TIMEOUT(!pulled.isEmpty() && pulled.last().at(0).toUuid() == trip->id, 10000);
        std::optional<QList<CardFileContent>> cards;
        // The cards are read from disk in the joiner's store, not from the backend, so this checks
        // the pull wrote them.
        joinerStore.readTimelineCards(*joined(), [&](std::optional<QList<CardFileContent>> read) { cards = read; });
        QTRY_VERIFY_WITH_TIMEOUT(cards, 10000);
        QStringList notes;
        for (const CardFileContent &pulled : *cards)
            notes.append(pulled.notes.value_or(QString()));
        // On failure the message lists every note that was read.
        QVERIFY2(notes.contains(QStringLiteral("beach")), qPrintable(notes.join(u',')));
        QVERIFY(alerts.messages.isEmpty());
    }

    // Decision 5: each new message gets the whole clearing delay.
    void joinMessageClearingRestarts()
    {
        REQUIRE_BACKEND();
        signUp(*m_gateway, uniqueEmail(QStringLiteral("clear")));
        // The owner's shared year, joined by the same user's second account below.
        const FileTimeline year = m_store->timelines().constFirst();
        bool checked = false;
        // The share status of the first year is checked successfully before sharing it.
        m_controller->checkShareStatus(year,
                                       [&](SharingController::ShareStatus status) { checked = status.succeeded; });
        QTRY_VERIFY_WITH_TIMEOUT(checked, 10000);
        std::optional<QString> code;
        m_controller->makeTimelineShared(year, [&](std::optional<QString> made) { code = made; });
        QTRY_VERIFY_WITH_TIMEOUT(code, 10000);
        QVERIFY(code->size() == 8);

        auto joinerGateway = makeGateway();
        signUp(*joinerGateway, uniqueEmail(QStringLiteral("clear-joiner")));
        // The joining controller works over the same store as the owner, with its own signed-in
        // gateway.
        SharingController joiner(m_store.get(), joinerGateway.get(), controllerOptions());
        JoinTimelineView join(&joiner);
        // A 60 s delay is long enough that the timer's remaining time shows when it was started.
        join.setMessageClearDelay(60s);
        namedChild<QLineEdit>(&join, "codeField")->setText(*code);
        namedChild<QPushButton>(&join, "joinButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!join.isJoining(), 10000);
        QCOMPARE(join.successMessage(), QStringLiteral("Successfully joined My Timeline! Syncing..."));
        // The synchronisation's message gets the whole delay, whenever it comes.
        QVERIFY(!namedChild<QTimer>(&join, "messageClearTimer")->isActive());
        // Completes the oldest held synchronisation with a failure, which replaces the message.
        m_sync.finish(false);
        QTRY_COMPARE(join.successMessage(), QStringLiteral("Joined My Timeline but sync failed. Try manual sync."));
        QVERIFY(namedChild<QTimer>(&join, "messageClearTimer")->isActive());
        // More than 50 of 60 seconds remain, so the timer restarted with the failure message
        // instead of counting from the earlier one.
        QVERIFY(namedChild<QTimer>(&join, "messageClearTimer")->remainingTime() > 50000);
        // The delay is shortened and the timer restarted so the clearing can be seen without
        // waiting a minute.
        join.setMessageClearDelay(30ms);
        namedChild<QTimer>(&join, "messageClearTimer")->start();
        QTRY_VERIFY(join.successMessage().isEmpty());
    }

    // The tab list is one list to assistive technologies: choosing a row through
    // its accessible action, the arrow keys or a click shows that row's page.
    void tabListShowsThePageItChooses()
    {
        auto view = showView(SettingsTab::General);
        QListWidget *list = view->tabList();
        QAccessibleInterface *listNode = QAccessible::queryAccessibleInterface(list);
        QCOMPARE(listNode->role(), QAccessible::List);
        // Three rows, each exposed as a list item inside one list.
        QCOMPARE(listNode->childCount(), 3);
        QAccessibleInterface *sharing = nullptr;
        for (int index = 0; index < listNode->childCount(); ++index) {
            QAccessibleInterface *row = listNode->child(index);
            QCOMPARE(row->role(), QAccessible::ListItem);
            // Sharing & Sync is found by its English accessible name, so it is chosen the way
            // assistive technology would.
            if (row->text(QAccessible::Name) == QStringLiteral("Sharing & Sync"))
                sharing = row;
        }
        QVERIFY(sharing);
        QVERIFY(sharing->actionInterface());
        const QStringList actions = sharing->actionInterface()->actionNames();
        QVERIFY2(!actions.isEmpty(), "the row offers no action");
        // The first action the row offers selects it, shows the sharing page and marks the row
        // selected.
        sharing->actionInterface()->doAction(actions.constFirst());
        QCOMPARE(view->selectedTab(), SettingsTab::Sync);
        QVERIFY(namedChild<QScrollArea>(view.get(), "sharingScrollArea")->isVisible());
        QVERIFY(sharing->state().selected);
        // The action again on the chosen row keeps it chosen.
        sharing->actionInterface()->doAction(actions.constFirst());
        QCOMPARE(view->selectedTab(), SettingsTab::Sync);
        QVERIFY(namedChild<QScrollArea>(view.get(), "sharingScrollArea")->isVisible());

        list->setFocus();
        // From Sharing & Sync, Down reaches About and two Ups reach General, following the list's
        // order.
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(view->selectedTab(), SettingsTab::About);
        // Each page is identified by one of its own controls being visible.
        QVERIFY(namedChild<QPushButton>(view.get(), "websiteButton")->isVisible());
        QTest::keyClick(list, Qt::Key_Up);
        QTest::keyClick(list, Qt::Key_Up);
        QCOMPARE(view->selectedTab(), SettingsTab::General);
        QVERIFY(namedChild<QToolButton>(view.get(), "languageMenuButton")->isVisible());

        // A click at the row's centre chooses Sharing & Sync again.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(tabItem(view.get(), SettingsTab::Sync)).center());
        QCOMPARE(view->selectedTab(), SettingsTab::Sync);
        QVERIFY(namedChild<QScrollArea>(view.get(), "sharingScrollArea")->isVisible());
    }

    // Every control of the window has a name, signed out and signed in, in every
    // language; the fields are named, not only described by their placeholder.
    void everyControlHasAName()
    {
        REQUIRE_BACKEND();
        auto view = showView(SettingsTab::Sync);
        // Every language is checked while signed out; any control without an accessible name is
        // listed in the failure message.
        for (SupportedLanguage language : SupportedLanguages::allCases()) {
            m_texts->setLanguage(language);
            const QStringList unnamed = PlenwickTest::unnamedControls(view.get());
            QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(u'\n')));
        }
        m_texts->setLanguage(SupportedLanguage::Danish);
        // In Danish the fields carry their own accessible names, so they are named rather than
        // only described by their placeholder text.
        QCOMPARE(QAccessible::queryAccessibleInterface(namedChild<QLineEdit>(view->accountSection(), "emailField"))
                     ->text(QAccessible::Name),
                 QStringLiteral("E-mail"));
        QCOMPARE(QAccessible::queryAccessibleInterface(namedChild<QLineEdit>(view->accountSection(), "passwordField"))
                     ->text(QAccessible::Name),
                 QStringLiteral("Adgangskode"));
        QCOMPARE(QAccessible::queryAccessibleInterface(
                     namedChild<QLineEdit>(view->findChild<JoinTimelineView *>(), "codeField"))
                     ->text(QAccessible::Name),
                 QStringLiteral("Delingskode"));
        // Back to English so the signed-in checks below compare English state.
        m_texts->setLanguage(SupportedLanguage::English);

        // Signing up while the window is open brings in the signed-in sections and the share rows.
        signUp(*m_gateway, uniqueEmail(QStringLiteral("names")));
        TimelineShareRow *row = shareRows(view->shareSection()).constFirst();
        QTRY_VERIFY_WITH_TIMEOUT(!row->isCheckingStatus(), 10000);
        namedChild<QPushButton>(row, "makeSharedButton")->click();
        // Waiting for the copy button makes sure the shared row's code controls exist before the
        // second naming pass.
        QTRY_VERIFY_WITH_TIMEOUT(namedChild<QPushButton>(row, "copyButton")->isVisible(), 10000);
        for (SupportedLanguage language : SupportedLanguages::allCases()) {
            m_texts->setLanguage(language);
            const QStringList unnamed = PlenwickTest::unnamedControls(view.get());
            QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(u'\n')));
            // The copy button's accessible name follows the language change, matching the
            // localized text.
            QCOMPARE(QAccessible::queryAccessibleInterface(namedChild<QPushButton>(row, "copyButton"))
                         ->text(QAccessible::Name),
                     m_texts->localizedString(TranslationKey::copyShareCode));
        }
    }

    // Make Shared against a backend that cannot be reached says so at its row, in
    // the interface language, and offers Make Shared again.
    void makeSharedFailureIsShown()
    {
        REQUIRE_BACKEND();
        NetworkSwitch network;
        // The gateway, store and controller are rebuilt over the switch, which starts in Backend
        // mode, so sign-up and the first lookup succeed.
        useNetwork(network, controllerOptions());
        signUp(*m_gateway, uniqueEmail(QStringLiteral("unreachable")));
        auto view = showView(SettingsTab::Sync);
        TimelineShareRow *row = shareRows(view->shareSection()).constFirst();
        QTRY_VERIFY_WITH_TIMEOUT(!row->isCheckingStatus(), 10000);
        QVERIFY(row->failureMessage().isEmpty());

        // The capture starts before the failing request so its warning is recorded.
        PlenwickTest::LogCapture log;
        // Requests now go to the refused port, so Make Shared fails without any server answering.
        network.setMode(NetworkSwitch::Unreachable);
        namedChild<QPushButton>(row, "makeSharedButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!row->isLoading(), 10000);
        QCOMPARE(row->failureMessage(), m_texts->localizedString(TranslationKey::makeSharedFailed));
        QVERIFY(namedChild<QLabel>(row, "failureLabel")->isVisible());
        // The earlier successful lookup said the year was not shared, so the row keeps "Local
        // only" and offers Make Shared again.
        QCOMPARE(namedChild<QLabel>(row, "stateLabel")->text(), QStringLiteral("Local only"));
        QVERIFY(namedChild<QPushButton>(row, "makeSharedButton")->isVisible());
        QVERIFY(loggedWarning(log, QStringLiteral("Error making timeline shared: ")));
        m_texts->setLanguage(SupportedLanguage::Danish);
        // The failure text is retranslated live when the language changes.
        QCOMPARE(namedChild<QLabel>(row, "failureLabel")->text(),
                 QStringLiteral("Året kunne ikke deles. Tjek din forbindelse, og prøv igen."));
        m_texts->setLanguage(SupportedLanguage::English);

        // The next attempt clears the message and, with the backend back, shares.
        network.setMode(NetworkSwitch::Backend);
        namedChild<QPushButton>(row, "makeSharedButton")->click();
        // A new attempt clears the old failure at once, before the backend answers.
        QVERIFY(row->failureMessage().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(row->showingCode(), 10000);
        QVERIFY(!namedChild<QLabel>(row, "failureLabel")->isVisible());
    }

    // A lookup that fails is no answer: a row keeps what it knew, and a row that
    // knew nothing says so and offers no Make Shared.
    void failedLookupDoesNotClaimLocalOnly()
    {
        REQUIRE_BACKEND();
        NetworkSwitch network;
        useNetwork(network, controllerOptions());
        signUp(*m_gateway, uniqueEmail(QStringLiteral("lookup")));
        const FileTimeline year = m_store->timelines().constFirst();
        std::optional<QString> code;
        // The year is shared through the controller before any window exists.
        m_controller->makeTimelineShared(year, [&](std::optional<QString> made) { code = made; });
        QTRY_VERIFY_WITH_TIMEOUT(code, 10000);

        auto view = showView(SettingsTab::Sync);
        TimelineShareRow *row = shareRow(view->shareSection(), year.id);
        QTRY_VERIFY_WITH_TIMEOUT(!row->isCheckingStatus(), 10000);
        QVERIFY(row->isShared());

        PlenwickTest::LogCapture log;
        network.setMode(NetworkSwitch::Unreachable);
        // A recheck while the backend is unreachable must leave the known shared state and its
        // buttons as they were.
        row->checkShareStatus();
        QTRY_VERIFY_WITH_TIMEOUT(!row->isCheckingStatus(), 10000);
        QVERIFY(loggedWarning(log, QStringLiteral("Error checking timeline share status: ")));
        QVERIFY(row->isShared());
        QCOMPARE(namedChild<QLabel>(row, "stateLabel")->text(), QStringLiteral("Shared"));
        QVERIFY(namedChild<QPushButton>(row, "showCodeButton")->isVisible());
        QVERIFY(!namedChild<QPushButton>(row, "makeSharedButton")->isVisible());

        // A window opened while the backend cannot be reached.
        view.reset();
        // This window opens with the backend unreachable, so its row never gets an answer and
        // shows the unknown state with neither Make Shared nor Show Code.
        auto second = showView(SettingsTab::Sync);
        TimelineShareRow *fresh = shareRow(second->shareSection(), year.id);
        QTRY_VERIFY_WITH_TIMEOUT(!fresh->isCheckingStatus(), 10000);
        QCOMPARE(namedChild<QLabel>(fresh, "stateLabel")->text(),
                 m_texts->localizedString(TranslationKey::shareStatusUnknown));
        QVERIFY(!namedChild<QPushButton>(fresh, "makeSharedButton")->isVisible());
        QVERIFY(!namedChild<QPushButton>(fresh, "showCodeButton")->isVisible());

        // With the backend back, a recheck finds the year shared.
        network.setMode(NetworkSwitch::Backend);
        fresh->checkShareStatus();
        QTRY_VERIFY_WITH_TIMEOUT(!fresh->isCheckingStatus(), 10000);
        QVERIFY(fresh->isShared());
        QCOMPARE(namedChild<QLabel>(fresh, "stateLabel")->text(), QStringLiteral("Shared"));
        QVERIFY(namedChild<QPushButton>(fresh, "showCodeButton")->isVisible());
    }

    // Work started in a window goes on when it closes; a window opened meanwhile
    // shows it running, cannot start it again, and shows how it ended.
    void reopenedWindowShowsWorkStillRunning()
    {
        REQUIRE_BACKEND();
        AlertRecorder alerts;
        NetworkSwitch network;
        QList<SharingController::CardsReply> heldReads;
        SharingController::Options options = controllerOptions();
        // The card read of Make Shared is held by the test, so the sharing stays in flight until
        // the test answers it.
        options.readCards = [&](const FileTimeline &, SharingController::CardsReply reply) {
            heldReads.append(std::move(reply));
        };
        useNetwork(network, options);
        const QString email = uniqueEmail(QStringLiteral("reopen"));
        {
            // The account is made through a separate gateway that is destroyed at the end of the
            // block, leaving m_gateway signed out while the account exists for signing in.
            auto owner = makeGateway();
            signUp(*owner, email);
        }

        // Sign In.
        network.setMode(NetworkSwitch::Stalled);
        auto view = showView(SettingsTab::Sync);
        namedChild<QLineEdit>(view->accountSection(), "emailField")->setText(email);
        namedChild<QLineEdit>(view->accountSection(), "passwordField")->setText(password);
        namedChild<QPushButton>(view->accountSection(), "signInButton")->click();
        // The sign-in in flight is tracked by the controller, so it outlives the window destroyed
        // below.
        QVERIFY(m_controller->isSigningIn());
        view.reset();
        view = showView(SettingsTab::Sync);
        AccountSection *account = view->accountSection();
        namedChild<QLineEdit>(account, "emailField")->setText(email);
        namedChild<QLineEdit>(account, "passwordField")->setText(password);
        // The new window's account section shows the running sign-in, with both buttons disabled
        // and the spinner visible.
        QVERIFY(account->isSigningIn());
        QVERIFY(!namedChild<QPushButton>(account, "signInButton")->isEnabled());
        QVERIFY(!namedChild<QPushButton>(account, "signUpButton")->isEnabled());
        QVERIFY(account->findChild<Spinner *>()->isVisible());
        account->startSignIn(); // refused while the first runs
        // Releasing answers the held request with 503, so the sign-in ends with a failure message.
        network.releaseStalled();
        QTRY_VERIFY_WITH_TIMEOUT(!account->isSigningIn(), 10000);
        QVERIFY2(account->authErrorMessage().startsWith(QStringLiteral("Failed to sign in: ")),
                 qPrintable(account->authErrorMessage()));
        QVERIFY(namedChild<QPushButton>(account, "signInButton")->isEnabled());
        // Back to the real backend, a second sign-in succeeds and raises the success alert.
        network.setMode(NetworkSwitch::Backend);
        namedChild<QPushButton>(account, "signInButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(m_gateway->isAuthenticated(), 10000);
        QTRY_VERIFY(!account->isSigningIn());
        QVERIFY(alerts.messages.contains(m_texts->localizedString(TranslationKey::signedInSuccessfully)));

        // Make Shared: the second window's row shows the spinner and takes the code.
        const FileTimeline year = m_store->timelines().constFirst();
        TimelineShareRow *row = shareRow(view->shareSection(), year.id);
        QTRY_VERIFY_WITH_TIMEOUT(!row->isCheckingStatus(), 10000);
        namedChild<QPushButton>(row, "makeSharedButton")->click();
        // Wait until Make Shared has asked for the year's cards; the read is now held.
        QTRY_COMPARE_WITH_TIMEOUT(heldReads.size(), 1, 10000);
        view.reset();
        view = showView(SettingsTab::Sync);
        row = shareRow(view->shareSection(), year.id);
        QTRY_VERIFY_WITH_TIMEOUT(!row->isCheckingStatus(), 10000);
        // The row in the new window shows the sharing in flight, with neither Make Shared nor Show
        // Code offered.
        QVERIFY(row->isLoading());
        QVERIFY(!namedChild<QPushButton>(row, "makeSharedButton")->isVisible());
        QVERIFY(!namedChild<QPushButton>(row, "showCodeButton")->isVisible());
        // A second Make Shared for the same year is refused by the controller while the first
        // runs.
        QVERIFY(!m_controller->makeTimelineShared(year));
        row->makeTimelineShared();
        // The row's own attempt was refused as well: still only one held read.
        QCOMPARE(heldReads.size(), 1);
        // Answering the held read with no cards lets the sharing finish and the row show its code.
        heldReads.takeFirst()(QList<CardFileContent>());
        QTRY_VERIFY_WITH_TIMEOUT(row->showingCode(), 10000);
        QCOMPARE(row->timelineId().size(), 8);

        // Show Code asks for one new code at a time.
        network.setMode(NetworkSwitch::Stalled);
        // The first code request starts; a second one for the same year is refused while the first
        // is held.
        QVERIFY(m_controller->generateShareCode(year));
        QVERIFY(!m_controller->generateShareCode(year));
        QVERIFY(m_controller->isGeneratingShareCode(year.id));
        // Releasing answers the held request with 503, which ends the generation.
        network.releaseStalled();
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isGeneratingShareCode(year.id), 10000);

        // Join: the second window shows it running and reports its failure.
        network.setMode(NetworkSwitch::Stalled);
        // This join is held by the stalled network, and its window is destroyed while it waits.
        namedChild<QLineEdit>(view->findChild<JoinTimelineView *>(), "codeField")->setText(QStringLiteral("abcd1234"));
        namedChild<QPushButton>(view->findChild<JoinTimelineView *>(), "joinButton")->click();
        view.reset();
        view = showView(SettingsTab::Sync);
        JoinTimelineView *join = view->findChild<JoinTimelineView *>();
        // A different code typed in the new window must not start a second join.
        namedChild<QLineEdit>(join, "codeField")->setText(QStringLiteral("other999"));
        QVERIFY(join->isJoining());
        QVERIFY(!namedChild<QPushButton>(join, "joinButton")->isEnabled());
        // The first join is still held, so this start is refused.
        join->startJoin(); // refused while the first runs
        network.releaseStalled();
        QTRY_VERIFY_WITH_TIMEOUT(!join->isJoining(), 10000);
        // The released request fails with 503, and the failure is reported in the window opened
        // afterwards.
        QVERIFY2(join->errorMessage().startsWith(QStringLiteral("Failed to join timeline: ")),
                 qPrintable(join->errorMessage()));
        QVERIFY(namedChild<QPushButton>(join, "joinButton")->isEnabled());
        // The switch is set back to Backend so any request still in flight reaches the real
        // backend.
        network.setMode(NetworkSwitch::Backend);
    }
};

QTEST_MAIN(SettingsWindowTest)
#include "tst_settings_window.moc"
