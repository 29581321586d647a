#pragma once

#include "CardFileContent.h"
#include "FileSystemDataManager.h"
#include "StoreFiles.h"
#include "WeekCalendar.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

// What a year folder holds, as every part of the store sees it: card files
// named after their week ("2024_7.week"), the metadata file, and which card a
// file holds. Safe on any thread.
namespace YearFolder {

QString childPath(const QString &folder, const QString &name);
// The year's ".timeline_metadata.json".
QString metadataPath(const QString &folder);

bool isCardFileName(const QString &name);
// The card files of a folder listing (hidden ones left out), in listing order.
QList<const StoreFiles::Entry *> cardFilesOf(const QList<StoreFiles::Entry> &entries);
// The card file name of a date: calendar year, "_", week of year, ".week".
QString fileNameForDate(const WeekCalendar &calendar, const QDateTime &timestamp);
// The order of a year's cards on show: newest first; equal timestamps keep
// their order.
void sortNewestFirst(QList<CardFileContent> &cards);

// Whether the file at path may be replaced by (or removed for) the card with
// this id: it must be readable as a card, and be that card. `detail`: why it
// cannot be read, or the id of the other card.
enum class Occupant { Nothing, SameCard, OtherCard, Unreadable };
Occupant occupantOf(const QString &path, const QUuid &cardId, QString *detail);

bool writeMetadataFile(const FileSystemDataManager::TimelineMetadata &metadata, const QString &folderPath,
                       QString *error);
// Writes a year's metadata, with a line either way.
bool writeMetadataLogged(const FileSystemDataManager::TimelineMetadata &metadata, const QString &folderPath);

} // namespace YearFolder
