#pragma once

#include "FileSystemDataManager.h"

#include <QObject>
#include <chrono>
#include <memory>

class AppCommands;
class MainWindow;
class SharedYearSync;

// The application: it owns the one store of years and cards of the process and
// the one window, whose content is handed that store. Creating it starts the
// store's launch sequence; show() opens the window.
class ZazevEdu : public QObject
{
    Q_OBJECT

public:
    // How long the launch waits for the years before making the window without them.
    static constexpr std::chrono::milliseconds launchListingWait{50};
    // How long show() waits for the front card's picture decoded at launch, when
    // it is still being decoded.
    static constexpr std::chrono::milliseconds launchPictureShowWait{40};
    // How long background work waits at most for the window's first frame after
    // a launch (FirstFrame).
    static constexpr std::chrono::milliseconds launchFirstFrameLimit{1500};
    // How long the launch thread waits for the application object before it
    // leaves the front card's picture to the window.
    static constexpr std::chrono::milliseconds launchApplicationWait{3000};

    // The default store: the storage folder in the user's Documents folder.
    explicit ZazevEdu(QObject *parent = nullptr);
    // Tests and benchmarks give the store its options (storage folder, clock).
    explicit ZazevEdu(FileSystemDataManager::Options storeOptions, QObject *parent = nullptr);
    ~ZazevEdu() override;

    // Called first thing in main(), before the application object exists: starts
    // reading the years and the front card of the first year, and decoding that
    // card's picture, while the toolkit starts. The store and the window made
    // next (with the same options) take those results instead of reading and
    // decoding again. The font configuration is loaded meanwhile too. Work the
    // first frame does not need waits for it (FirstFrame).
    static void prepareLaunch(const FileSystemDataManager::Options &storeOptions);

    void show();

    FileSystemDataManager *fileDataManager() const { return m_fileDataManager.get(); }
    MainWindow *window() const { return m_window.get(); }
    AppCommands *commands() const { return m_commands; }
    SharedYearSync *sharedYearSync() const { return m_sync.get(); }

private:
    // What prepareLaunch started, for the store of these options.
    static FileSystemDataManager::Options withLaunchRead(FileSystemDataManager::Options options);
    void setUp();

    std::unique_ptr<FileSystemDataManager> m_fileDataManager;
    // Made before the years are delivered: it starts the launch pull from them.
    std::unique_ptr<SharedYearSync> m_sync;
    AppCommands *m_commands = nullptr;
    std::unique_ptr<MainWindow> m_window;
};
