#pragma once

#include "StoreFiles.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <optional>

// The front card's picture as the last launch decoded it for display, kept in
// the user's cache folder (one file per storage folder): the next launch shows
// it at once instead of decoding the card's picture again, which can take most
// of the time to the first window. It belongs to the card file it came from,
// as that file was (path, size, modification time, file id): any change to the
// file and it is not used. Only the picture of the current front card is kept.
namespace LaunchPictureCache {

// The cache file for a storage folder (as FileSystemDataManager::rootDirectoryFor gives it).
QString fileFor(const QString &storageRoot);

// The picture kept for the card file at `cardPath` with `stamp` at `coverSize`;
// nothing when the cache holds another or none, or cannot be read.
std::optional<QImage> read(const QString &cacheFile, const QString &cardPath, const StoreFiles::FileStamp &stamp,
                           const QSize &coverSize);
// Keeps `picture` for the card file at `cardPath` as it was when `stamp` was
// taken (before the file was read). Replaces what was kept; whether it was written.
bool write(const QString &cacheFile, const QString &cardPath, const StoreFiles::FileStamp &stamp,
           const QSize &coverSize, const QImage &picture);
void remove(const QString &cacheFile);
// Removes the kept picture when its card file is gone or has changed.
void removeIfStale(const QString &cacheFile);

} // namespace LaunchPictureCache
