#include "StoreFiles.h"

#include "StoreLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

QDateTime birthTimeOf(const struct statx &info)
{
    if (!(info.stx_mask & STATX_BTIME))
        return {};
    return QDateTime::fromMSecsSinceEpoch(qint64(info.stx_btime.tv_sec) * 1000 + info.stx_btime.tv_nsec / 1000000,
                                          Qt::UTC);
}

// Reads a folder's entries one by one: `take` is given the open folder and each
// entry, and returns the Entry to list or nothing. The list is sorted by name;
// nothing when the folder cannot be opened or read.
template <typename Take>
std::optional<QList<StoreFiles::Entry>> readFolder(const QString &path, QString *error, Take take)
{
    DIR *dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir) {
        setError(error, errnoText(errno));
        return std::nullopt;
    }
    QList<StoreFiles::Entry> entries;
    errno = 0;
    while (struct dirent *item = ::readdir(dir)) {
        if (std::optional<StoreFiles::Entry> entry = take(dir, item))
            entries.append(std::move(*entry));
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        setError(error, errnoText(readError));
        return std::nullopt;
    }
    std::sort(entries.begin(), entries.end(),
              [](const StoreFiles::Entry &a, const StoreFiles::Entry &b) { return a.name < b.name; });
    return entries;
}

} // namespace

std::optional<QList<StoreFiles::Entry>> StoreFiles::listDirectory(const QString &path, QString *error)
{
    return readFolder(path, error, [&path](DIR *dir, const struct dirent *item) -> std::optional<Entry> {
        const QByteArray rawName(item->d_name);
        if (rawName == "." || rawName == "..")
            return std::nullopt;
        Entry entry;
        entry.name = QFile::decodeName(rawName);
        entry.path = path + QLatin1Char('/') + entry.name;
        entry.isHidden = rawName.startsWith('.');
        // One call per entry, relative to the open folder: its type (links
        // followed) and its creation date.
        struct statx info;
        if (::statx(::dirfd(dir), item->d_name, AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_BTIME, &info) == 0) {
            entry.isDirectory = (info.stx_mask & STATX_TYPE) && S_ISDIR(info.stx_mode);
            entry.creationDate = birthTimeOf(info);
        }
        return entry;
    });
}

std::optional<QList<StoreFiles::Entry>>
StoreFiles::listVisibleFolders(const QString &path, QString *error, const char *hiddenPrefix, QStringList *hiddenNames)
{
    const size_t prefixLength = hiddenPrefix ? std::strlen(hiddenPrefix) : 0;
    if (hiddenNames)
        hiddenNames->clear();
    return readFolder(path, error, [&](DIR *dir, const struct dirent *item) -> std::optional<Entry> {
        if (item->d_name[0] == '.') {
            if (hiddenNames && prefixLength > 0 && std::strncmp(item->d_name, hiddenPrefix, prefixLength) == 0)
                hiddenNames->append(QFile::decodeName(item->d_name));
            return std::nullopt;
        }
        bool isDirectory = item->d_type == DT_DIR;
        if (item->d_type == DT_LNK || item->d_type == DT_UNKNOWN) {
            struct stat info;
            isDirectory = ::fstatat(::dirfd(dir), item->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
        }
        if (!isDirectory)
            return std::nullopt;
        Entry entry;
        entry.name = QFile::decodeName(item->d_name);
        entry.path = path + QLatin1Char('/') + entry.name;
        entry.isDirectory = true;
        return entry;
    });
}

QDateTime StoreFiles::creationDate(const QString &path)
{
    struct statx info;
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &info) != 0)
        return {};
    return birthTimeOf(info);
}

std::optional<StoreFiles::FileStamp> StoreFiles::stampOf(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return FileStamp{qint64(info.st_size), qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                     quint64(info.st_dev), quint64(info.st_ino)};
}

bool StoreFiles::exists(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

std::optional<QByteArray> StoreFiles::readSmallFile(const QString &path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > limit)
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (bytes.size() > limit || file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

bool StoreFiles::isSymbolicLink(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool StoreFiles::writeAtomically(const QString &path, const QByteArray &bytes, QString *error)
{
    if (!writeAtomicallyLeavingFolder(path, {bytes}, error))
        return false;
    // The file's bytes were synced before the rename; the rename itself lives
    // in the folder. Should the folder not sync, the file is written all the
    // same: only its durability is in doubt, and that is said.
    const QString folder = QFileInfo(path).absolutePath();
    QString syncError;
    if (!syncFolder(folder, &syncError))
        StoreLog::warn(QStringLiteral("Error syncing folder %1: %2").arg(folder, syncError));
    return true;
}

bool StoreFiles::writeAtomicallyLeavingFolder(const QString &path, const QList<QByteArray> &pieces, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        setError(error, file.errorString());
        return false;
    }
    // A write that fails part-way (a full disk, a size limit) is only seen when the
    // buffer is flushed; the commit itself would rename the short file into place.
    for (const QByteArray &piece : pieces) {
        if (file.write(piece) != piece.size()) {
            setError(error, file.errorString());
            file.cancelWriting();
            return false;
        }
    }
    if (!file.flush()) {
        setError(error, file.errorString());
        file.cancelWriting();
        return false;
    }
    // Syncs the file's bytes, then renames it into place.
    if (!file.commit()) {
        setError(error, file.errorString());
        return false;
    }
    return true;
}

bool StoreFiles::syncFolder(const QString &path, QString *error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, errnoText(errno));
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    if (!synced)
        setError(error, errnoText(errno));
    ::close(fd);
    return synced;
}

bool StoreFiles::createDirectory(const QString &path, QString *error)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0) {
        setError(error, errnoText(errno));
        return false;
    }
    return true;
}

bool StoreFiles::moveNoReplace(const QString &from, const QString &to, QString *error)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) {
        setError(error, errnoText(errno));
        return false;
    }
    // A file system without the no-replace flag: check, then move.
    if (exists(to)) {
        setError(error, errnoText(EEXIST));
        return false;
    }
    if (::rename(source.constData(), target.constData()) != 0) {
        setError(error, errnoText(errno));
        return false;
    }
    return true;
}

bool StoreFiles::removeFile(const QString &path, QString *error)
{
    if (::unlink(QFile::encodeName(path).constData()) != 0) {
        setError(error, errnoText(errno));
        return false;
    }
    return true;
}

bool StoreFiles::removeFolderOfFiles(const QString &path, QString *error)
{
    const std::optional<QList<Entry>> entries = listDirectory(path, error);
    if (!entries)
        return false;
    for (const Entry &entry : *entries) {
        if (!isSymbolicLink(entry.path) && entry.isDirectory) {
            setError(error, QStringLiteral("it holds a folder, %1").arg(entry.name));
            return false;
        }
        if (!removeFile(entry.path, error))
            return false;
    }
    if (::rmdir(QFile::encodeName(path).constData()) != 0) {
        setError(error, errnoText(errno));
        return false;
    }
    return true;
}

bool StoreFiles::link(const QString &from, const QString &to, QString *error)
{
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        setError(error, errnoText(errno));
        return false;
    }
    return true;
}

bool StoreFiles::removeYearFolder(const QString &path, QString *error)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        setError(error, errnoText(errno));
        return false;
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode))
        return removeFile(path, error);
    // The trash lives in the user's data folder, which may not exist yet. Make
    // sure the trash folder itself is there: when it cannot be found, Qt falls
    // back to the current working folder and would move the year there.
    const QString trash =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
    if (!QDir().mkpath(trash) || !QFileInfo(trash).isDir()) {
        if (QDir(path).removeRecursively())
            return true;
        setError(error, QStringLiteral("the folder could not be moved to the trash or removed"));
        return false;
    }
    QFile::setPermissions(trash, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (QFile::moveToTrash(path))
        return true;
    // No trash here (or it refused the folder): remove it.
    if (QDir(path).removeRecursively())
        return true;
    setError(error, QStringLiteral("the folder could not be moved to the trash or removed"));
    return false;
}
