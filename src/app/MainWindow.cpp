/*
 * Builds the single main window: a ContentView as central widget and one menu of four actions with
 * platform shortcuts and fallbacks. Triggered actions emit AppCommands signals, and those signals
 * drive ContentView's handlers, so any sender of a command reaches the same handler. Menu texts
 * are empty at creation and are set only through the localization binding.
 */
#include "MainWindow.h"

#include "AppCommands.h"
#include "ContentView.h"
#include "LocalizationManager.h"
#include "PlainText.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

MainWindow::MainWindow(FileSystemDataManager *store, AppCommands *commands, QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Plenwick"));

    // The limits hold for the content; the window adds its menu bar.
    m_contentView = new ContentView(store, this);
    // Set on the content rather than the window, so the menu bar's height comes on top of these
    // limits.
    m_contentView->setMinimumSize(minimumWidth, minimumHeight);
    setCentralWidget(m_contentView);

    QMenu *commandsMenu = menuBar()->addMenu(QStringLiteral("Plenwick"));
    m_uploadWeekFile = commandsMenu->addAction(QString());
    m_uploadWeekFile->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    m_downloadCurrentWeek = commandsMenu->addAction(QString());
    m_downloadCurrentWeek->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    commandsMenu->addSeparator();
    m_settings = commandsMenu->addAction(QString());
    // The platform's settings shortcut; Linux desktops define none, so Ctrl+, there.
    QList<QKeySequence> preferences = QKeySequence::keyBindings(QKeySequence::Preferences);
    // Only when the platform has no binding, so native shortcuts win where they exist.
    if (preferences.isEmpty())
        preferences.append(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    m_settings->setShortcuts(preferences);
    // The role lets the platform move the item to its own menu where it has a place for settings.
    m_settings->setMenuRole(QAction::PreferencesRole);
    commandsMenu->addSeparator();
    m_quit = commandsMenu->addAction(QString());
    QList<QKeySequence> quit = QKeySequence::keyBindings(QKeySequence::Quit);
    if (quit.isEmpty())
        quit.append(QKeySequence(Qt::CTRL | Qt::Key_Q));
    m_quit->setShortcuts(quit);
    m_quit->setMenuRole(QAction::QuitRole);
    // Application-wide, so the shortcuts also fire while another window of the program is active.
    for (QAction *action : {m_uploadWeekFile, m_downloadCurrentWeek, m_settings, m_quit})
        action->setShortcutContext(Qt::ApplicationShortcut);

    // Signal-to-signal connections: the action announces the command, and the connections below
    // carry it to the content.
    connect(m_uploadWeekFile, &QAction::triggered, commands, &AppCommands::uploadWeekFile);
    connect(m_downloadCurrentWeek, &QAction::triggered, commands, &AppCommands::downloadCurrentWeek);
    connect(m_settings, &QAction::triggered, commands, &AppCommands::openSettings);
    // Quitting is closing the window: the last window closed ends the program,
    // which saves notes still waiting and finishes the writes under way.
    connect(m_quit, &QAction::triggered, this, &QWidget::close);

    connect(commands, &AppCommands::uploadWeekFile, m_contentView, &ContentView::handleUploadWeekFileCommand);
    connect(commands, &AppCommands::downloadCurrentWeek, m_contentView, &ContentView::exportCurrentWeek);
    connect(commands, &AppCommands::openSettings, m_contentView, &ContentView::handleOpenSettings);

    // Adds the menu bar's hinted height, so the content starts at the ideal size.
    resize(idealWidth, idealHeight + menuBar()->sizeHint().height());

    // Runs the text setter through LocalizationManager's binding; it is the only place the actions
    // get their labels.
    LocalizationManager::bindTexts(this, [this] {
        LocalizationManager *texts = LocalizationManager::shared();
        m_uploadWeekFile->setText(escapeMnemonic(texts->localizedString(TranslationKey::uploadWeekFile)));
        m_downloadCurrentWeek->setText(escapeMnemonic(texts->localizedString(TranslationKey::downloadCurrentWeek)));
        m_settings->setText(escapeMnemonic(texts->localizedString(TranslationKey::settings) + QStringLiteral("...")));
        m_quit->setText(escapeMnemonic(texts->localizedString(TranslationKey::quit)));
    });
}
