#pragma once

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
    // Blocks until every job given so far has finished.
    void waitForDone();

    // Where a year's folder is now, as far as the jobs run so far know: a job
    // queued with a copy of a year from before a rename still finds its folder.
    // Used from jobs only.
    QString folderOf(const QUuid &yearId, const QString &knownPath) const { return m_folders.value(yearId, knownPath); }
    void setFolder(const QUuid &yearId, const QString &path) { m_folders.insert(yearId, path); }
    void forgetFolder(const QUuid &yearId) { m_folders.remove(yearId); }

private:
    QHash<QUuid, QString> m_folders;
    QThreadPool m_pool;
};
