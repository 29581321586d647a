#pragma once

#include "CardFileContent.h"
#include "FileTimeline.h"

#include <QList>
#include <functional>

class FileSystemDataManager;
class StoreWorker;
class WeekCalendar;

// The saves of cards that came from elsewhere
// (FileSystemDataManager::saveDownloadedCards): each into its week's file, only
// where that file does not exist yet, a batch of one year in one job of the
// store's worker (the files written and synced side by side, the folder synced
// once), then shown, announced (cardSaved) and completed on the main thread.
class DownloadedCardSaves
{
public:
    explicit DownloadedCardSaves(FileSystemDataManager &store);

    void saveDownloadedCards(const QList<CardFileContent> &cards, const FileTimeline &timeline,
                             std::function<void(const QList<bool> &saved)> completion);

private:
    // Worker side: writes the cards; whether each was saved, in the order given.
    QList<bool> writeOnWorker(const QList<CardFileContent> &cards, const FileTimeline &timeline,
                              const WeekCalendar &calendar);
    // Main thread: the saved cards join the cards on show and are announced.
    void publish(const QList<CardFileContent> &cards, const QList<bool> &saved, const FileTimeline &timeline);

    FileSystemDataManager &m_store;
    StoreWorker *const m_worker; // the store's
};
