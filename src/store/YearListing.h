#pragma once

#include "FileTimeline.h"

#include <QList>
#include <QSemaphore>
#include <QString>
#include <chrono>
#include <functional>

class FileSystemDataManager;
class StoreWorker;

// The listing of the years (FileSystemDataManager::loadTimelinesFromDisk,
// readTimelines, waitForTimelines): the year folders of the storage folder read
// with their metadata, what a cut-short creation or reorder left behind
// completed or removed, damaged metadata repaired (the damaged file kept beside
// it), and the years numbered in display order. The store's listing runs on its
// worker (or is taken from the launch thread's read) and is published on the
// main thread; the launch thread reads through readTimelines as well.
class YearListing
{
public:
    explicit YearListing(FileSystemDataManager &store);

    // Main thread: lists the years on the store's worker and publishes them.
    void loadTimelinesFromDisk(std::function<void()> completion);
    // Main thread: waits at most `timeout` until the years being listed are published.
    void waitForTimelines(std::chrono::milliseconds timeout);

    // Any thread that may write the storage folder: the years in display order.
    // Many years are read on up to four threads at once (see the definition).
    static QList<FileTimeline> readTimelines(const QString &root, const std::function<int()> &currentYear,
                                             const std::function<void(const FileTimeline &)> &yearRead);

private:
    FileSystemDataManager &m_store;
    StoreWorker *const m_worker; // the store's
    // Released by the worker each time a listing of the years has been posted.
    QSemaphore m_timelinesListed;
};
