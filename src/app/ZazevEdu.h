#pragma once

#include "FileSystemDataManager.h"

#include <QObject>
#include <memory>

class MainWindow;
class SharedYearSync;

// The application: it owns the one store of years and cards of the process and
// the one window, whose content is handed that store. Creating it and show()
// are steps 3 to 5 of the launch (Launch.h), which main() starts before the
// application object exists.
class ZazevEdu : public QObject
{
    Q_OBJECT

public:
    // The default store: the storage folder in the user's Documents folder.
    explicit ZazevEdu(QObject *parent = nullptr);
    // Tests and benchmarks give the store its options (storage folder, clock).
    explicit ZazevEdu(FileSystemDataManager::Options storeOptions, QObject *parent = nullptr);
    ~ZazevEdu() override;

    void show();

    FileSystemDataManager *fileDataManager() const { return m_fileDataManager.get(); }

private:
    void setUp();

    std::unique_ptr<FileSystemDataManager> m_fileDataManager;
    // Made before the years are delivered: it starts the launch pull from them.
    std::unique_ptr<SharedYearSync> m_sync;
    std::unique_ptr<MainWindow> m_window;
};
