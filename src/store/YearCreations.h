#pragma once

#include "FileSystemDataManager.h"
#include "FileTimeline.h"

#include <QSet>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

class StoreWorker;

// The making of new years (FileSystemDataManager::createTimeline, and
// createTimelineFromShared for a year shared from elsewhere): each year folder
// is made whole or not at all on the store's worker, and the year joins the
// published list on the main thread.
class YearCreations
{
public:
    explicit YearCreations(FileSystemDataManager &store);

    void createTimeline(const QString &name, std::function<void(std::optional<FileTimeline>)> completion);
    void createTimelineFromShared(const QString &name, const QUuid &id, int year,
                                  std::function<void(std::optional<FileTimeline>, const QString &error)> completion);

private:
    // Worker side: makes a year folder with its metadata, whole or not at all;
    // see the definition.
    enum class FolderMade { Made, Taken, Failed };
    FolderMade makeYearFolderOnWorker(const FileSystemDataManager::TimelineMetadata &metadata,
                                      const std::function<QString(int)> &nameFor, QString *name, QString *error);

    FileSystemDataManager &m_store;
    StoreWorker *const m_worker; // the store's
    QSet<QUuid> m_timelinesBeingCreatedFromShared;
    int m_yearsBeingCreated = 0; // createTimeline calls not completed yet
};
