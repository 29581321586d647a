#pragma once

#include <QDeadlineTimer>
#include <QHash>
#include <QString>
#include <QThreadPool>
#include <QUuid>
#include <functional>

// The store's one serial worker: jobs run one at a time, in the order given, on
// a thread of their own. Saves, deletes and year changes of the same files can
// therefore never overlap.
class StoreWorker
{
public:
    StoreWorker();
    ~StoreWorker();
    StoreWorker(const StoreWorker &) = delete;
    StoreWorker &operator=(const StoreWorker &) = delete;

    void run(std::function<void()> job);
    // Blocks until every job given so far has finished, or until `deadline`:
    // false when jobs are still running then.
    bool waitForDone(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

    // Where a year's folder is now, as far as the jobs run so far know: a job
    // queued with a copy of a year from before a rename still finds its folder.
    // Used from jobs only.
    QString folderOf(const QUuid &yearId, const QString &knownPath) const { return m_folders.value(yearId, knownPath); }
    void setFolder(const QUuid &yearId, const QString &path) { m_folders.insert(yearId, path); }
    void forgetFolder(const QUuid &yearId) { m_folders.remove(yearId); }

    // Runs work(0) ... work(count - 1) on a few helper threads and returns when
    // all have ended. For a job whose parts touch different files (several
    // card files written and synced at once); the job itself still holds the
    // worker, so no other job overlaps it. Used from jobs only.
    void runInParallel(qsizetype count, const std::function<void(qsizetype)> &work);

private:
    QHash<QUuid, QString> m_folders;
    QThreadPool m_pool;
    QThreadPool m_helpers;
};
