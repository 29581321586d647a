#pragma once

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <list>
#include <memory>
#include <optional>

// The local changes to shared years that the backend has not confirmed yet:
// cards to upload, cards to delete and years moved to another calendar year,
// oldest first. Kept in a small file of the program's own data folder (never
// in the year folders), rewritten whole and atomically after the changes of
// each turn of the event loop, so that what could not reach the backend
// survives a failure and a restart.
//
// An upload names a card, not its content: what goes up is the card's newest
// file. One entry per card and per year: a later change of the same card
// replaces the earlier one (a deletion replaces an upload and the other way
// round) and goes to the end. Each change remembers the account it was made
// under; a change that replaces one of another account (or one made while
// nobody was signed in) belongs to no account.
//
// It also remembers, in a second small file beside it ("sync-shared-years.json"),
// which accounts have found which years shared on this computer: only such an
// account can tell that a year is not shared (any more).
//
// Used on the main thread, but for recordNow, which the store's worker calls
// just before it changes a card file: that record is on disk before the call
// returns. Every other change is written on a private thread once per turn of
// the event loop; the newest content is what the file ends with.
class SyncOutbox
{
public:
    enum class Kind { upload, deletion, yearChange };

    struct Entry
    {
        Kind kind = Kind::upload;
        QUuid timelineId;
        QUuid cardId;       // upload, deletion
        QString fileName;   // upload: the card file it was last saved to, looked at first
        int year = 0;       // yearChange: the new calendar year
        QUuid account;      // the user it was made under; null: nobody was signed in
        quint64 serial = 0; // this process's number of the change (not kept in the file)
    };

    // Reads the file at `path` (a missing file is an empty outbox; a damaged one
    // is logged and set aside) and removes the temporary files of writes cut
    // short beside it. Empty path: nothing is read or written.
    explicit SyncOutbox(QString path);
    ~SyncOutbox(); // writes what is recorded and waits for the write
    SyncOutbox(const SyncOutbox &) = delete;
    SyncOutbox &operator=(const SyncOutbox &) = delete;

    // Where the outbox of this user lives: "sync-outbox.json" in AppDataLocation.
    static QString defaultPath();

    // Any thread: records the changes, in order (of the account set with
    // setChangeAccount), and writes the outbox before it returns. What it
    // returns undoes the records, should the change not be made after all (the
    // entries they replaced come back), but for those replaced by a newer change since.
    struct Recorded
    {
        quint64 serial = 0;
        std::optional<Entry> replaced;
    };
    QList<Recorded> recordNow(QList<Entry> entries);
    void undo(const QList<Recorded> &recorded);
    // The account changes are made under now (null: nobody signed in).
    void setChangeAccount(const QUuid &account);
    // Drops the entry when it is still the change that was handed out (a newer
    // change of the same card or year stays).
    void remove(const Entry &entry);
    bool isCurrent(const Entry &entry) const;

    QList<Entry> entries() const;
    bool isEmpty() const
    {
        QMutexLocker lock(&m_lock);
        return m_entries.empty();
    }
    int uploadCount() const
    {
        QMutexLocker lock(&m_lock);
        return m_uploads;
    }
    bool hasDeletion(const QUuid &timelineId, const QUuid &cardId) const;

    // The accounts that have found a year shared on this computer.
    void markSeenShared(const QUuid &timelineId, const QUuid &account);
    void forgetSeenShared(const QUuid &timelineId, const QUuid &account);
    bool hasSeenShared(const QUuid &timelineId, const QUuid &account) const;
    bool seenSharedByAnyone(const QUuid &timelineId) const;
    // Where the accounts that found years shared are kept, for the outbox at `path`.
    static QString sharedYearsPath(const QString &path);

    // Blocks until what has been recorded is on disk, or until `deadline`:
    // false when the write was still going on then (it goes on after).
    bool waitForWrites(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

private:
    struct Writer;
    // What an entry is about: a card of a year, or a year.
    struct Subject
    {
        QUuid timelineId;
        QUuid cardId; // null for a year
        bool isYear = false;
        bool operator==(const Subject &other) const = default;
    };
    friend size_t qHash(const Subject &subject, size_t seed) noexcept
    {
        return qHashMulti(seed, subject.timelineId, subject.cardId, subject.isYear);
    }
    static Subject subjectOf(const Entry &entry);

    // These four with m_lock held.
    quint64 record(Entry entry);
    void erase(std::list<Entry>::iterator it);
    QList<Entry> entriesLocked() const;
    // The files are written once for the changes of a turn of the event loop.
    void save();
    void load();
    void loadSharedYears();
    bool readChanges(const QByteArray &bytes, qsizetype size);
    void removeLeftoverTemporaryFiles();
    void writeNow();

    QString m_path;
    mutable QMutex m_lock; // what follows, up to m_writer
    std::list<Entry> m_entries; // oldest first
    QHash<Subject, std::list<Entry>::iterator> m_bySubject;
    int m_uploads = 0;
    quint64 m_nextSerial = 1;
    quint64 m_version = 0;     // of what the files should hold
    quint64 m_seenVersion = 0; // of what the shared years' file should hold
    bool m_dirty = false;
    QUuid m_changeAccount;
    QHash<QUuid, QSet<QUuid>> m_seenShared; // year -> accounts
    QObject m_context; // receives the queued write; gone with the outbox
    std::shared_ptr<Writer> m_writer;
};
