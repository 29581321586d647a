// The application shell: one store, one window with its size limits, and the
// menu commands that reach the window's content.

#include "AppCommands.h"
#include "ContentView.h"
#include "Launch.h"
#include "MainWindow.h"
#include "NamedChild.h"
#include "SettingsView.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"
#include "ZazevEdu.h"

#include <QApplication>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace WindowTest;

namespace {

// Points the store at the test's own folder and gives it the calendar from
// PlenwickTest::fixedCalendar() in place of its default one; every test builds its store from
// these options.
FileSystemDataManager::Options storeOptions(const QString &root)
{
    FileSystemDataManager::Options options;
    options.rootDirectory = root;
    options.calendar = PlenwickTest::fixedCalendar();
    return options;
}

// The entries of the window's one menu: Upload Week File, Download Current
// Week, a separator, Settings, a separator and Quit.
QList<QAction *> commands(const MainWindow *window)
{
    // Reads the entries of the first menu of the menu bar, so the window needs at least one menu
    // (constFirst on an empty list is undefined); menuHoldsTheThreeCommands checks that there is
    // exactly one.
    return window->menuBar()->actions().constFirst()->menu()->actions();
}

} // namespace

// Each test makes its own TestStorage and ZazevEdu, so stores never carry over;
// LocalizationManager and AppCommands are shared objects, so a test that changes the language sets
// English back before it ends.
class AppShellTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Runs once before every test, so the environment and the texts are set before any
        // application object exists.
        PlenwickTest::pinEnvironment();
        useTestLocalization();
    }

    void opensOneWindowOnTheOneStore()
    {
        PlenwickTest::TestStorage storage;
        PlenwickTest::LogCapture log;
        ZazevEdu app(storeOptions(storage.root()));
        app.show();
        MainWindow *window = PlenwickTest::topLevel<MainWindow>();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The content is 650 by 650 once shown, which counts as mobile width; asking for 300 by
        // 300 leaves it at 450 by 650, so the window's limits keep the content at least that
        // large, and QTRY waits for the resize to go through the event loop.
        QCOMPARE(window->contentView()->size(), QSize(650, 650));
        QVERIFY(window->contentView()->isMobileWidth());
        window->resize(300, 300);
        QTRY_COMPARE(window->contentView()->size(), QSize(450, 650)); // the smallest content

        // A first start: "My Timeline" is made once, selected and its first card shown.
        QTRY_VERIFY(window->contentView()->selectedYear().has_value());
        QCOMPARE(window->contentView()->selectedYear()->name, QStringLiteral("My Timeline"));
        QTRY_COMPARE(window->contentView()->contentState(), ContentView::ContentState::Cards);
        // Exactly one timeline in the store shows that the first year is made once, not once per
        // view or per read.
        QCOMPARE(app.fileDataManager()->timelines().size(), 1);
        // The window shows the application's store.
        QCOMPARE(window->contentView()->selectedYear()->id, app.fileDataManager()->timelines().constFirst().id);
        // One log line shows that the automatic selection ran once.
        QCOMPARE(log.count(QStringLiteral("ContentView: Automatically selecting first year")), 1);
    }

    // A later start: the years are listed before the window is made, and the
    // first year's cards are read while it is made, once; the year is selected
    // when the window shows.
    void readsTheFirstYearWhileTheWindowIsMade()
    {
        PlenwickTest::TestStorage storage;
        const QString root = storage.root();
        {
            // The first application makes "My Timeline" on disk and is destroyed at the end of
            // this block, so the next one starts on an existing store.
            ZazevEdu first(storeOptions(root));
            first.show();
            QTRY_COMPARE(PlenwickTest::topLevel<MainWindow>()->contentView()->contentState(), ContentView::ContentState::Cards);
        }
        // Made after the first application is gone, so the counts below see only the second start.
        PlenwickTest::LogCapture log;
        // The listing is a matter of milliseconds; a busy machine may take longer.
        Launch::setListingWait(std::chrono::seconds(30));
        ZazevEdu app(storeOptions(root));
        Launch::setListingWait(std::nullopt);
        FileSystemDataManager *store = app.fileDataManager();
        ContentView *content = PlenwickTest::topLevel<MainWindow>()->contentView();
        // When the constructor returns, the listing is done and the first year's cards are loaded,
        // yet no year is selected until the window is shown.
        QVERIFY(!store->isLoadingTimelines());
        QCOMPARE(store->idOfCurrentlyLoadedCards(), store->timelines().constFirst().id);
        QVERIFY(!content->selectedYear());
        app.show();
        QTRY_COMPARE(content->contentState(), ContentView::ContentState::Cards);
        QCOMPARE(content->selectedYear()->name, QStringLiteral("My Timeline"));
        QCOMPARE(store->selectedTimelineCards().size(), 1);
        // The cards were read once, while the window was made; selecting the year on show does not
        // read them again.
        QCOMPARE(log.count(QStringLiteral("[FSDM] Loading cards for timeline: My Timeline")), 1);
        QCOMPARE(log.count(QStringLiteral("ContentView: Automatically selecting first year: My Timeline")), 1);
    }

    void menuHoldsTheThreeCommands()
    {
        PlenwickTest::TestStorage storage;
        ZazevEdu app(storeOptions(storage.root()));
        MainWindow *window = PlenwickTest::topLevel<MainWindow>();
        // Exactly one menu in the bar; commands() relies on this.
        QCOMPARE(window->menuBar()->actions().size(), 1);
        const QList<QAction *> actions = commands(window);
        QStringList titles;
        // Separators become "---", so one list comparison covers the order, the texts and where
        // the separators are.
        for (QAction *action : actions)
            titles.append(action->isSeparator() ? QStringLiteral("---") : action->text());
        QCOMPARE(titles,
                 (QStringList{"Upload Week File...", "Download Current Week...", "---", "Settings...", "---", "Quit"}));
        // Indexes 0, 3 and 5 are the upload, settings and quit entries in the order checked above.
        QAction *upload = actions[0];
        QAction *settings = actions[3];
        QAction *quit = actions[5];
        QCOMPARE(upload->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
        QCOMPARE(actions[1]->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
        QCOMPARE(settings->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
        QCOMPARE(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

        // The menu texts follow the current language: Settings is the translated word plus "...",
        // and Quit becomes "Surt" in Catalan.
        LocalizationManager *texts = LocalizationManager::shared();
        texts->setLanguage(SupportedLanguage::Catalan);
        QCOMPARE(upload->text(), texts->localizedString(TranslationKey::uploadWeekFile));
        QCOMPARE(quit->text(), QStringLiteral("Surt"));
        QCOMPARE(settings->text(), texts->localizedString(TranslationKey::settings) + "...");
        QVERIFY(settings->text() != QStringLiteral("Settings..."));
        // Setting English again brings the English text back and leaves the shared language as the
        // other tests expect it.
        texts->setLanguage(SupportedLanguage::English);
        QCOMPARE(settings->text(), QStringLiteral("Settings..."));
    }

    void shortcutsAnnounceTheirCommands()
    {
        PlenwickTest::TestStorage storage;
        ZazevEdu app(storeOptions(storage.root()));
        app.show();
        MainWindow *window = PlenwickTest::topLevel<MainWindow>();
        // The key sequences are sent to this window, so it has to be active for its shortcuts to
        // fire.
        QVERIFY(QTest::qWaitForWindowActive(window));
        // The spies record each signal the shared AppCommands object emits, which is where the
        // shortcuts end up.
        QSignalSpy upload(AppCommands::shared(), &AppCommands::uploadWeekFile);
        QSignalSpy download(AppCommands::shared(), &AppCommands::downloadCurrentWeek);
        QSignalSpy settings(AppCommands::shared(), &AppCommands::openSettings);
        QTest::keySequence(window, QKeySequence(Qt::CTRL | Qt::Key_O));
        QTest::keySequence(window, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
        QCOMPARE(upload.count(), 1);
        QCOMPARE(download.count(), 1);
        // Ctrl+Shift+S must not also reach the settings command.
        QCOMPARE(settings.count(), 0);
        QTest::keySequence(window, QKeySequence(Qt::CTRL | Qt::Key_Comma));
        QCOMPARE(settings.count(), 1);
        QVERIFY(window->contentView()->showingSettings());
        // Closes the settings the shortcut opened.
        openSettings(window->contentView())->close();
    }

    // Ctrl+Q and the menu item quit as closing the window does: the window gets
    // its close event and closes; being the last window, that ends the program
    // (which then saves the notes and finishes its writes).
    void quitClosesTheWindow()
    {
        QTemporaryDir dir;
        // The store's folder is a subfolder of a fresh temporary folder that does not exist yet.
        ZazevEdu app(storeOptions(dir.path() + QStringLiteral("/Plenwick")));
        app.show();
        MainWindow *window = PlenwickTest::topLevel<MainWindow>();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTest::keySequence(window, QKeySequence(Qt::CTRL | Qt::Key_Q));
        // Checked without waiting: Ctrl+Q has hidden the window by the time keySequence returns.
        QVERIFY(!window->isVisible());

        // Shows the same window again, so the menu's Quit entry can be tried on it.
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The last menu entry is Quit, as menuHoldsTheThreeCommands shows.
        commands(window).constLast()->trigger();
        QVERIFY(!window->isVisible());
    }

    // The commands reach the content: settings open on the tab last shown; the
    // week-file commands go to their handlers only when there is something to do.
    void commandsReachTheContent()
    {
        PlenwickTest::TestStorage storage;
        ZazevEdu app(storeOptions(storage.root()));
        app.show();
        ContentView *content = PlenwickTest::topLevel<MainWindow>()->contentView();
        QTRY_VERIFY(content->selectedYear().has_value());

        // Emitted directly, as the menu command would emit it, to show that the content answers
        // the signal itself.
        emit AppCommands::shared()->openSettings();
        QVERIFY(content->showingSettings());
        SettingsView *settings = openSettings(content);
        // Settings first open on the General tab.
        QCOMPARE(settings->selectedTab(), SettingsTab::General);
        QListWidget *tabs = settings->tabList();
        QCOMPARE(tabItem(settings, SettingsTab::Sync)->text(), QStringLiteral("Sharing & Sync"));
        // A click at the centre of the Sync row selects that tab, as a user's click would.
        QTest::mouseClick(tabs->viewport(), Qt::LeftButton, {},
                          tabs->visualItemRect(tabItem(settings, SettingsTab::Sync)).center());
        // Done closes the settings; QTRY waits because the view does not close in the same call.
        namedChild<QPushButton>(settings, "doneButton")->click();
        QTRY_VERIFY(!content->showingSettings());
        emit AppCommands::shared()->openSettings();
        // Opening settings again shows Sync, the tab last shown, not General.
        QCOMPARE(openSettings(content)->selectedTab(), SettingsTab::Sync);
        openSettings(content)->close();
    }

    void settingsLanguageMenuSwitchesTheLanguage()
    {
        PlenwickTest::TestStorage storage;
        ZazevEdu app(storeOptions(storage.root()));
        app.show();
        ContentView *content = PlenwickTest::topLevel<MainWindow>()->contentView();
        // Opens settings through the content's handler, without going through AppCommands.
        content->handleOpenSettings();
        SettingsView *settings = openSettings(content);
        QMenu *languages = namedChild<QToolButton>(settings, "languageMenuButton")->menu();
        QStringList names;
        for (QAction *action : languages->actions())
            names.append(action->text());
        // The order of the languages is fixed, so index 1 below is Danish.
        QCOMPARE(names, (QStringList{"English", "Dansk", "Català"}));
        languages->actions().at(1)->trigger();
        QCOMPARE(LocalizationManager::shared()->currentLanguage(), SupportedLanguage::Danish);
        // The language button, the Done button and the window's menu all take the Danish texts at
        // once, with no reopening.
        QVERIFY(namedChild<QToolButton>(settings, "languageMenuButton")->text().startsWith(QStringLiteral("Dansk")));
        QCOMPARE(namedChild<QPushButton>(settings, "doneButton")->text(),
                 LocalizationManager::shared()->localizedString(TranslationKey::done));
        QCOMPARE(commands(PlenwickTest::topLevel<MainWindow>()).constFirst()->text(),
                 LocalizationManager::shared()->localizedString(TranslationKey::uploadWeekFile));
        // Back to English, so the shared language is as it was before the test.
        languages->actions().at(0)->trigger();
        settings->close();
    }
};

QTEST_MAIN(AppShellTest)
#include "tst_app_shell.moc"
