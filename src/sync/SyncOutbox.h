#pragma once

#include <QList>
#include <QString>
#include <QUuid>
#include <memory>
#include <optional>

// The local changes to shared years that the backend has not confirmed yet:
// cards to upload, cards to delete and years moved to another calendar year,
// oldest first. Kept in a small file of the program's own data folder (never
// in the year folders), rewritten whole and atomically after every change, so
// that what could not reach the backend survives a failure and a restart.
//
// An upload names a card, not its content: what goes up is the card's newest
// file. One entry per card and per year: a later change of the same card
// replaces the earlier one (a deletion replaces an upload and the other way
// round) and goes to the end. Main thread only; the file is written on a
// private thread, in order.
class SyncOutbox
{
public:
    enum class Kind { upload, deletion, yearChange };

    struct Entry
    {
        Kind kind = Kind::upload;
        QUuid timelineId;
        QUuid cardId;     // upload, deletion
        QString fileName; // upload: the card file it was last saved to, looked at first
        int year = 0;     // yearChange: the new calendar year
        quint64 serial = 0; // this process's number of the change (not kept in the file)
    };

    // Reads the file at `path` (a missing file is an empty outbox; a damaged one
    // is logged and set aside). Empty path: nothing is read or written.
    explicit SyncOutbox(QString path);
    ~SyncOutbox(); // waits for the last write
    SyncOutbox(const SyncOutbox &) = delete;
    SyncOutbox &operator=(const SyncOutbox &) = delete;

    // Where the outbox of this user lives: "sync-outbox.json" in AppDataLocation.
    static QString defaultPath();

    void recordUpload(const QUuid &timelineId, const QUuid &cardId, const QString &fileName);
    void recordDeletion(const QUuid &timelineId, const QUuid &cardId);
    void recordYearChange(const QUuid &timelineId, int year);
    // Drops the entry when it is still the change that was handed out (a newer
    // change of the same card or year stays).
    void remove(const Entry &entry);
    bool isCurrent(const Entry &entry) const;

    QList<Entry> entries() const { return m_entries; }
    bool isEmpty() const { return m_entries.isEmpty(); }
    int uploadCount() const;
    bool hasDeletion(const QUuid &timelineId, const QUuid &cardId) const;

    // Blocks until what has been recorded is on disk.
    void waitForWrites();

private:
    struct Writer;
    void record(Entry entry);
    void load();
    void save();

    QString m_path;
    QList<Entry> m_entries;
    quint64 m_nextSerial = 1;
    std::shared_ptr<Writer> m_writer;
};
