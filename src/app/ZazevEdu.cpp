#include "ZazevEdu.h"

#include "AppCommands.h"
#include "LocalizationManager.h"
#include "MainWindow.h"

#include <QCoreApplication>

ZazevEdu::ZazevEdu(QObject *parent)
    : QObject(parent), m_fileDataManager(std::make_unique<FileSystemDataManager>())
{
    setUp();
}

ZazevEdu::ZazevEdu(FileSystemDataManager::Options storeOptions, QObject *parent)
    : QObject(parent), m_fileDataManager(std::make_unique<FileSystemDataManager>(std::move(storeOptions)))
{
    setUp();
}

ZazevEdu::~ZazevEdu()
{
    // The window goes before the store it shows.
    m_window.reset();
}

void ZazevEdu::setUp()
{
    LocalizationManager::shared();
    m_commands = AppCommands::shared();
    // The years are listed in a few milliseconds: with them known, the window
    // has the first year's cards read while it is being made.
    m_fileDataManager->waitForTimelines(launchListingWait);
    m_window = std::make_unique<MainWindow>(m_fileDataManager.get(), m_commands);
    // A card write still on its way to the disk finishes before the process ends.
    FileSystemDataManager *store = m_fileDataManager.get();
    connect(qApp, &QCoreApplication::aboutToQuit, this, [store] { store->waitForPendingWrites(); });
}

void ZazevEdu::show()
{
    // Results the store has already sent back (the years, listed while the
    // window was made) reach the window before it shows: its first frame then
    // has the years, and the first year's cards are being read meanwhile.
    QCoreApplication::sendPostedEvents(m_fileDataManager.get(), QEvent::MetaCall);
    m_window->show();
}
