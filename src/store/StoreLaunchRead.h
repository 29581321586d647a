#pragma once

#include "CardFileContent.h"
#include "FileTimeline.h"
#include "StoreFiles.h"
#include "WeekCalendar.h"

#include <QList>
#include <QString>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// The store's first reads, done at process start on a thread of their own while
// the toolkit starts: the years of the storage folder, then the card the window
// will most likely show in front (the first year's newest week), then whatever
// the caller does with that card (its picture). The store takes the listing and
// the card instead of reading them again; a card whose file has changed since
// is read anew.
class StoreLaunchRead
{
public:
    // Runs on the launch thread with the front card (nothing when there is none).
    using FrontCardWork = std::function<void(const std::optional<CardFileContent> &)>;
    // Runs on the launch thread with the front card's file once it is known,
    // and its stamp, both before that file is read.
    using FrontCardFound = std::function<void(const QString &path, const StoreFiles::FileStamp &stamp)>;

    // `root` as FileSystemDataManager::rootDirectoryFor gives it; `calendar` as
    // the store's options give it (null: the system's, set up on the launch
    // thread rather than here). Safe to call before the application object exists.
    static std::shared_ptr<StoreLaunchRead> start(const QString &root, std::shared_ptr<WeekCalendar> calendar,
                                                  FrontCardWork afterFrontCard, FrontCardFound frontCardFound = {});
    ~StoreLaunchRead();
    StoreLaunchRead(const StoreLaunchRead &) = delete;
    StoreLaunchRead &operator=(const StoreLaunchRead &) = delete;

    QString rootDirectory() const { return m_root; }

    // The years, once; waits for them. Nothing when the launch did not list them
    // (no storage folder yet) or they were taken already.
    std::optional<QList<FileTimeline>> takeTimelines();
    // The card of the file at `path`, once; waits for the read. Nothing when the
    // launch read another file, or the file has changed since it was read.
    std::optional<CardFileContent> takeCard(const QString &path);

private:
    StoreLaunchRead(QString root, std::shared_ptr<WeekCalendar> calendar);
    void run(const FrontCardWork &afterFrontCard, const FrontCardFound &frontCardFound);
    // Reads the front card of the year in `yearFolder` (none: no year) and does
    // the work after it.
    void readFrontCard(const QString &yearFolder, const FrontCardWork &afterFrontCard,
                       const FrontCardFound &frontCardFound);

    const QString m_root;
    const std::shared_ptr<WeekCalendar> m_calendar;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_listed = false;
    std::optional<QList<FileTimeline>> m_timelines;
    bool m_cardRead = false;
    QString m_cardPath;
    std::optional<StoreFiles::FileStamp> m_cardStamp;
    std::optional<CardFileContent> m_card;
    std::thread m_thread;
};
