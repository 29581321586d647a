#pragma once

#include "CardFileContent.h"
#include "FileTimeline.h"

#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

class FileSystemDataManager;
class StoreWorker;
class WeekCalendar;

// What changes the years already on disk: a year change (a year's cards moved
// to the same weeks of another year, FileSystemDataManager::changeYear) and the
// moves of years to other positions (moveTimelines, updateDisplayOrders), both
// written into the years' metadata files on the store's worker.
class YearChanges
{
public:
    explicit YearChanges(FileSystemDataManager &store);

    struct YearChange
    {
        bool made = false;            // the metadata names the new year, every card moved
        bool allMoved = false;        // and no file of the folder was left unread
        std::optional<int> clashWeek; // not made: two cards would share this week
        QList<CardFileContent> moved;
    };
    // Worker side of changeYear; see the definition.
    YearChange changeYearOnWorker(const FileTimeline &year, const QString &name, int newYear,
                                  const WeekCalendar &calendar);

    // Main thread: the store's moveTimelines and updateDisplayOrders.
    void moveTimelines(const QList<int> &fromOffsets, int toOffset);
    void updateDisplayOrders();

    // Whether two cards are the two files of one card that a year change left
    // when it was cut short (a load keeps one of them). Any thread.
    static bool isYearChangeCopy(const CardFileContent &a, const CardFileContent &b, const WeekCalendar &calendar);
    // The order that a move cut short left in the storage folder
    // (FileSystemDataManager::timelineOrderFile), as a launch reads it back:
    // the years' ids, first position first.
    static std::optional<QList<QUuid>> readTimelineOrder(const QString &path, QString *error);

private:
    // Worker side: rewrites a listed year's metadata with a new position and/or
    // a new year; see the definition.
    bool rewriteYearMetadata(const FileTimeline &year, std::optional<qint32> newOrder, std::optional<int> newYear,
                             bool onlyIfOrderDiffers);
    // Worker side: gives every year of the list its position as displayOrder.
    void renumberOnWorker(const QList<FileTimeline> &inOrder);

    FileSystemDataManager &m_store;
    StoreWorker *const m_worker; // the store's
};
