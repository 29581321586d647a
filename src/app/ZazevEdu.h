#pragma once

#include "FileSystemDataManager.h"

#include <QObject>
#include <chrono>
#include <memory>

class AppCommands;
class MainWindow;

// The application: it owns the one store of years and cards of the process and
// the one window, whose content is handed that store. Creating it starts the
// store's launch sequence; show() opens the window.
class ZazevEdu : public QObject
{
    Q_OBJECT

public:
    // How long the launch waits for the years before making the window without them.
    static constexpr std::chrono::milliseconds launchListingWait{50};

    // The default store: the storage folder in the user's Documents folder.
    explicit ZazevEdu(QObject *parent = nullptr);
    // Tests and benchmarks give the store its options (storage folder, clock).
    explicit ZazevEdu(FileSystemDataManager::Options storeOptions, QObject *parent = nullptr);
    ~ZazevEdu() override;

    void show();

    FileSystemDataManager *fileDataManager() const { return m_fileDataManager.get(); }
    MainWindow *window() const { return m_window.get(); }
    AppCommands *commands() const { return m_commands; }

private:
    void setUp();

    std::unique_ptr<FileSystemDataManager> m_fileDataManager;
    AppCommands *m_commands = nullptr;
    std::unique_ptr<MainWindow> m_window;
};
