/*
 * Helpers for the files of a year folder. They build child and metadata paths by joining with '/',
 * and pick card files out of a listing by their extension. They name a card file after a
 * timestamp's calendar year and week, sort cards newest first, and check which card a path holds.
 * They also write a year's metadata through StoreFiles::writeAtomically, with an optional log
 * line. The functions share no state; each works only on its arguments.
 */
#include "YearFolder.h"

#include "StoreCoding.h"
#include "StoreLog.h"
#include "UuidText.h"

#include <algorithm>

using StoreLog::log;
using StoreLog::warn;

QString YearFolder::childPath(const QString &folder, const QString &name)
{
    return folder + QLatin1Char('/') + name;
}

QString YearFolder::metadataPath(const QString &folder)
{
    return childPath(folder, QLatin1String(FileSystemDataManager::timelineMetadataFile));
}

bool YearFolder::isCardFileName(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // The extension after the last dot is lowercased before comparing, so an upper-case extension
    // also counts; a name with no dot is never a card file.
    return dot >= 0 && name.mid(dot + 1).toLower() == QLatin1String(FileSystemDataManager::cardFileExtension);
}

QList<const StoreFiles::Entry *> YearFolder::cardFilesOf(const QList<StoreFiles::Entry> &entries)
{
    QList<const StoreFiles::Entry *> files;
    for (const StoreFiles::Entry &entry : entries) {
        // The pointers point into `entries`, so they stay valid only while that list lives
        // unchanged.
        if (!entry.isHidden && isCardFileName(entry.name))
            files.append(&entry);
    }
    return files;
}

QString YearFolder::fileNameForDate(const WeekCalendar &calendar, const QDateTime &timestamp)
{
    const WeekCalendar::Components c = calendar.components(timestamp);
    // Numbers are not padded: year 2024, week 7 gives "2024_7." plus the extension, never
    // "2024_07".
    return QStringLiteral("%1_%2.%3")
        .arg(c.year)
        .arg(c.weekOfYear)
        .arg(QLatin1String(FileSystemDataManager::cardFileExtension));
}

void YearFolder::sortNewestFirst(QList<CardFileContent> &cards)
{
    std::stable_sort(cards.begin(), cards.end(),
                     [](const CardFileContent &a, const CardFileContent &b) { return a.timestamp > b.timestamp; });
}

YearFolder::Occupant YearFolder::occupantOf(const QString &path, const QUuid &cardId, QString *detail)
{
    // A missing path is reported without any read; only an existing file is decoded, so `detail`
    // is left untouched for Nothing and SameCard.
    if (!StoreFiles::exists(path))
        return Occupant::Nothing;
    QString error;
    const std::optional<CardFileContent> existing = StoreCoding::readCardFile(path, &error);
    if (!existing) {
        if (detail)
            *detail = error;
        return Occupant::Unreadable;
    }
    if (existing->id != cardId) {
        if (detail)
            *detail = uuidText(existing->id);
        return Occupant::OtherCard;
    }
    return Occupant::SameCard;
}

bool YearFolder::writeMetadataFile(const FileSystemDataManager::TimelineMetadata &metadata, const QString &folderPath,
                                   QString *error)
{
    // The metadata is encoded first and handed whole to the atomic write, which fills `error` when
    // it fails.
    return StoreFiles::writeAtomically(metadataPath(folderPath), StoreCoding::encodeMetadata(metadata), error);
}

bool YearFolder::writeMetadataLogged(const FileSystemDataManager::TimelineMetadata &metadata, const QString &folderPath)
{
    const QString target = metadataPath(folderPath);
    QString error;
    if (!writeMetadataFile(metadata, folderPath, &error)) {
        warn(QStringLiteral("Error saving metadata to %1: %2").arg(target, error));
        return false;
    }
    log(QStringLiteral("Saved metadata to ") + target);
    return true;
}
