#pragma once

#include "CardFileContent.h"
#include "FileSystemDataManager.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>
#include <string_view>

// The store's two file formats (card file, metadata file) and their strict
// readers. Every function is thread-safe; readers keep one parser per thread.
class StoreCoding
{
public:
    using TimelineMetadata = FileSystemDataManager::TimelineMetadata;

    // Largest card file the reader accepts (a picture of a few MB is ~4/3 as
    // much base64).
    static constexpr qint64 maxCardFileSize = 128 * 1024 * 1024;
    static constexpr qint64 maxMetadataFileSize = 1024 * 1024;

    // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in either case, nothing around it.
    static std::optional<QUuid> parseUuid(std::string_view text);

    // Internet date-time: "YYYY-MM-DDTHH:MM:SS" then "Z" or "+hh:mm"/"-hh:mm".
    // No fraction, no lower-case designators, every field in range.
    static std::optional<QDateTime> parseInternetDateTime(std::string_view text);
    // UTC with whole seconds and "Z"; nothing for years outside 1...9999.
    static std::optional<QByteArray> formatInternetDateTime(const QDateTime &dateTime);

    // Pretty-printed JSON of a card; absent fields are left out.
    static std::optional<QByteArray> encodeCard(const CardFileContent &card, QString *error = nullptr);
    // The same bytes as pieces to write one after another; a picture's text
    // that needs no escapes is one of them as it is (shared, not copied).
    static std::optional<QList<QByteArray>> encodeCardPieces(const CardFileContent &card, QString *error = nullptr);
    static std::optional<CardFileContent> readCardFile(const QString &path, QString *error = nullptr);
    // Why a read gave no card: nothing is at the path (a dangling link
    // included); something is there that cannot be read (it may well hold a
    // card: a read error, a file that changed while it was read); or the file
    // was read and is no card (too large, not a card's JSON).
    enum class ReadFailure { absent, unreadable, notACard };
    static std::optional<CardFileContent> readCardFile(const QString &path, QString *error, ReadFailure *failure);

    static QByteArray encodeMetadata(const TimelineMetadata &metadata);
    static std::optional<TimelineMetadata> readMetadataFile(const QString &path, QString *error = nullptr);
    // The same read in as few system calls as a small file allows (a launch
    // reads one per year). When nothing is at the path (a dangling link
    // included), `missing` is set and there is no error.
    static std::optional<TimelineMetadata> readMetadataFileIfPresent(const QString &path, bool *missing,
                                                                     QString *error = nullptr);
};
