#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The file-system steps of the store, each reporting a readable error. Used on
// the store's worker only.
class StoreFiles
{
public:
    struct Entry
    {
        QString name;
        QString path;
        bool isDirectory = false; // symbolic links followed
        bool isHidden = false;    // name starts with "."
        QDateTime creationDate;   // invalid when the file system does not know it
    };

    // The entries directly inside a folder, sorted by name; nothing when the
    // folder cannot be listed.
    static std::optional<QList<Entry>> listDirectory(const QString &path, QString *error);

    // The folders directly inside a folder (links to folders included, hidden
    // ones left out), sorted by name, without creation dates: one read of the
    // folder, and a call per entry only where the file system does not give
    // the entry's type. Nothing when the folder cannot be listed. The names of
    // hidden entries that begin with `hiddenPrefix` go to `hiddenNames`, in
    // the same read.
    static std::optional<QList<Entry>> listVisibleFolders(const QString &path, QString *error,
                                                          const char *hiddenPrefix = nullptr,
                                                          QStringList *hiddenNames = nullptr);
    // Invalid when the file system does not know it (links followed).
    static QDateTime creationDate(const QString &path);

    // A file as it is on disk (links followed): size, modification time and the
    // file's identity. A file rewritten or replaced since has another stamp.
    struct FileStamp
    {
        qint64 size = -1;
        qint64 modifiedNs = 0;
        quint64 device = 0;
        quint64 inode = 0;
        bool operator==(const FileStamp &other) const = default;
    };
    // Nothing when no regular file is at the path.
    static std::optional<FileStamp> stampOf(const QString &path);

    // The bytes of a small file; nothing when it cannot be read or is larger
    // than `limit`.
    static std::optional<QByteArray> readSmallFile(const QString &path, qint64 limit);

    // Whether anything (a dangling link included) is at the path.
    static bool exists(const QString &path);
    static bool isSymbolicLink(const QString &path);

    // Replaces the file in one step; a reader never sees a partial file. Once it
    // returns, the new file and its name in the folder are on the disk (the
    // folder is synced after the rename), so a power cut cannot undo the write.
    static bool writeAtomically(const QString &path, const QByteArray &bytes, QString *error);
    // The same for a file whose bytes are the pieces one after another, but
    // the folder is left for the caller to sync (syncFolder): a caller that
    // writes many files into one folder syncs it once, after the last of them.
    // Until then the new name may not survive a power cut; the bytes do.
    static bool writeAtomicallyLeavingFolder(const QString &path, const QList<QByteArray> &pieces, QString *error);

    // Writes a folder's entries (names added, replaced or removed) to the disk.
    static bool syncFolder(const QString &path, QString *error);

    // Creates one folder; fails when anything is already there.
    static bool createDirectory(const QString &path, QString *error);

    // Moves a file or folder; never replaces what is at the target.
    static bool moveNoReplace(const QString &from, const QString &to, QString *error);

    static bool removeFile(const QString &path, QString *error);

    // Removes a folder that holds only files (links are removed themselves,
    // never what they point to); fails, leaving any folder inside it, when
    // it holds one.
    static bool removeFolderOfFiles(const QString &path, QString *error);

    // A second name for a file (a hard link); fails when anything is at `to`.
    static bool link(const QString &from, const QString &to, QString *error);

    // A year folder goes to the user's trash where there is one, else it is
    // removed; a symbolic link is removed itself, never what it points to.
    static bool removeYearFolder(const QString &path, QString *error);
};
