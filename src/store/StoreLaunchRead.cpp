#include "StoreLaunchRead.h"

#include "FileSystemDataManager.h"
#include "StoreCoding.h"

#include <QFileInfo>
#include <QThread>
#include <atomic>
#include <thread>

std::shared_ptr<StoreLaunchRead> StoreLaunchRead::start(const QString &root, std::shared_ptr<WeekCalendar> calendar,
                                                        FrontCardWork afterFrontCard, FrontCardFound frontCardFound)
{
    // The toolkit takes the first thread that asks which thread it is on for
    // the main thread: that must be this one, not the launch thread.
    (void)QThread::currentThread();
    std::shared_ptr<StoreLaunchRead> read(new StoreLaunchRead(root, std::move(calendar)));
    read->m_thread =
        std::thread([raw = read.get(), afterFrontCard = std::move(afterFrontCard),
                     frontCardFound = std::move(frontCardFound)] { raw->run(afterFrontCard, frontCardFound); });
    return read;
}

StoreLaunchRead::StoreLaunchRead(QString root, std::shared_ptr<WeekCalendar> calendar)
    : m_root(std::move(root)), m_calendar(std::move(calendar))
{
}

StoreLaunchRead::~StoreLaunchRead()
{
    if (m_thread.joinable())
        m_thread.join();
}

void StoreLaunchRead::run(const FrontCardWork &afterFrontCard, const FrontCardFound &frontCardFound)
{
    // Without a storage folder the store makes one and lists it itself.
    std::optional<QList<FileTimeline>> timelines;
    // The year at the first position is first once the years are in order (a
    // listing leaves them numbered from 0), unless some year's position is
    // unusual: its front card is read, and its picture decoded, while the
    // other years are still being read. When it turns out not to be first,
    // the store and the window find the card is not theirs and read their own.
    std::thread early;
    if (QFileInfo(m_root).isDir()) {
        // The system's calendar takes a few milliseconds to set up: on a thread
        // of its own while the folders are listed.
        std::shared_ptr<WeekCalendar> calendar = m_calendar;
        std::shared_ptr<WeekCalendar> system;
        std::thread settingUp;
        if (!calendar)
            settingUp = std::thread([&system] { system = WeekCalendar::system(); });
        std::atomic<bool> earlyStarted = false;
        timelines = FileSystemDataManager::readTimelines(
            m_root,
            [&calendar, &system, &settingUp] {
                if (!calendar) {
                    settingUp.join();
                    calendar = system;
                }
                return calendar->currentYear();
            },
            [&](const FileTimeline &year) {
                if (year.displayOrder != 0 || earlyStarted.exchange(true))
                    return;
                early = std::thread([this, folder = year.path, &afterFrontCard, &frontCardFound] {
                    readFrontCard(folder, afterFrontCard, frontCardFound);
                });
            });
        if (settingUp.joinable())
            settingUp.join();
    }
    {
        std::lock_guard lock(m_mutex);
        m_timelines = timelines;
        m_listed = true;
    }
    m_changed.notify_all();

    if (early.joinable()) {
        early.join();
        return;
    }
    readFrontCard(timelines && !timelines->isEmpty() ? timelines->constFirst().path : QString(), afterFrontCard,
                  frontCardFound);
}

void StoreLaunchRead::readFrontCard(const QString &yearFolder, const FrontCardWork &afterFrontCard,
                                    const FrontCardFound &frontCardFound)
{
    QString path;
    std::optional<StoreFiles::FileStamp> stamp;
    std::optional<CardFileContent> card;
    if (!yearFolder.isEmpty()) {
        if (const std::optional<QString> front = FileSystemDataManager::frontCardFileOf(yearFolder)) {
            path = *front;
            stamp = StoreFiles::stampOf(path);
            if (stamp && frontCardFound)
                frontCardFound(path, *stamp);
            card = StoreCoding::readCardFile(path);
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_cardPath = path;
        m_cardStamp = stamp;
        m_card = card;
        m_cardRead = true;
    }
    m_changed.notify_all();

    if (afterFrontCard)
        afterFrontCard(card);
}

std::optional<QList<FileTimeline>> StoreLaunchRead::takeTimelines()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_listed; });
    return std::exchange(m_timelines, std::nullopt);
}

std::optional<CardFileContent> StoreLaunchRead::takeCard(const QString &path)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_cardRead; });
    if (!m_card || path != m_cardPath)
        return std::nullopt;
    std::optional<CardFileContent> card = std::exchange(m_card, std::nullopt);
    const std::optional<StoreFiles::FileStamp> stamp = m_cardStamp;
    lock.unlock();
    // Written since it was read (a save, another program): read it anew.
    if (!stamp || StoreFiles::stampOf(path) != stamp)
        return std::nullopt;
    return card;
}
