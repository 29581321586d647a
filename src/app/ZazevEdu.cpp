#include "ZazevEdu.h"

#include "AppCommands.h"
#include "ContentView.h"
#include "Launch.h"
#include "LocalizationManager.h"
#include "MainWindow.h"
#include "SharedYearSync.h"
#include "SharingController.h"
#include "SupabaseManager.h"


ZazevEdu::ZazevEdu(QObject *parent)
    : QObject(parent), m_fileDataManager(std::make_unique<FileSystemDataManager>(Launch::withLaunchRead({})))
{
    setUp();
}

ZazevEdu::ZazevEdu(FileSystemDataManager::Options storeOptions, QObject *parent)
    : QObject(parent),
      m_fileDataManager(std::make_unique<FileSystemDataManager>(Launch::withLaunchRead(std::move(storeOptions))))
{
    setUp();
}

ZazevEdu::~ZazevEdu()
{
    // The window goes before the store it shows; the synchronisation before the store it drives.
    m_window.reset();
    m_sync.reset();
}

void ZazevEdu::setUp()
{
    Launch::applicationMade();
    LocalizationManager::shared();
    // Listens to the store from before its first listing of the years arrives
    // (Launch::waitForYears below may deliver it). It reads the time from the
    // program's clock, the one the store's calendar was made with.
    SharedYearSync::Options syncOptions;
    syncOptions.clock = m_fileDataManager->calendar().clock();
    m_sync = std::make_unique<SharedYearSync>(m_fileDataManager.get(), SupabaseManager::shared(), syncOptions);
    Launch::waitForYears(m_fileDataManager.get());
    m_window = std::make_unique<MainWindow>(m_fileDataManager.get(), AppCommands::shared());
    // Sync Now and the settings window's other synchronisations run this pull.
    m_window->contentView()->sharingController()->setSharedYearSync(m_sync.get());
    // The quit is one sequence: saves first, then the uploads of what they saved.
    FileSystemDataManager *store = m_fileDataManager.get();
    SharedYearSync *sync = m_sync.get();
    Launch::handleQuit(this, store, sync);
}

void ZazevEdu::show()
{
    Launch::showWindow(m_window.get(), m_fileDataManager.get());
}
