#pragma once

#include "CardFileContent.h"
#include "FileTimeline.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

class WeekCalendar;

// A finished year as one zip archive: a folder named by a new upper-case UUID
// holding one week file per week of the year's cards ("2026_week_05.week"). The
// archive is built in memory and written to its destination in one step, so a
// failed export never leaves a partial file or a temporary folder behind.
class YearArchive
{
public:
    struct Entry
    {
        QString name;
        QByteArray data;
    };

    // The week files of the cards that belong to the year (by week-based year), in
    // name order. Cards of one week share one name; the card later in the list
    // wins, as the list is newest first the earliest card of a week is kept.
    static QList<Entry> entriesForYear(const QList<CardFileContent> &cards, int year, const WeekCalendar &calendar);

    // The zip bytes: the folder entry (mode 0755) and one deflated entry (mode
    // 0644) per week file inside it. Nothing, with a description, on failure.
    // The progress (0 to 1) is reported from the calling thread as the entries
    // are compressed.
    using Progress = std::function<void(double)>;
    static std::optional<QByteArray> buildZip(const QString &folderName, const QList<Entry> &entries,
                                              QString *errorText, const Progress &progress = {});

    // The whole export: builds the archive of the year's cards and writes it to
    // the destination. Logs the outcome; true when the archive was written. Safe
    // to call on a worker.
    static bool exportYear(const FileTimeline &timeline, const QList<CardFileContent> &cards,
                           const WeekCalendar &calendar, const QString &destination, const Progress &progress = {});

    // "My Timeline_2026.zip".
    static QString defaultFileName(const FileTimeline &timeline);
};
