/*
 * Creates new year folders on disk and adds them to the store's list of years. Both public methods
 * check their input on the main thread and hand the folder work to the store's worker through
 * makeYearFolderOnWorker. The worker then posts back to the main thread, which builds the
 * FileTimeline, inserts it into the list sorted by displayOrder and calls the completion.
 * m_yearsBeingCreated counts pending createTimeline calls and m_timelinesBeingCreatedFromShared
 * holds shared ids in flight. Each path adds the other's pending count to its displayOrder, so a
 * year made while another is pending is placed after it.
 */
#include "YearCreations.h"

#include "StoreFiles.h"
#include "StoreLog.h"
#include "StoreWorker.h"
#include "UuidText.h"
#include "YearFolder.h"

#include <QFileInfo>
#include <algorithm>

using StoreLog::log;
using StoreLog::warn;
using namespace YearFolder;

namespace {

void sortByDisplayOrder(QList<FileTimeline> &timelines)
{
    // Stable, so years with equal displayOrder keep their current relative order in the list.
    std::stable_sort(timelines.begin(), timelines.end(),
                     [](const FileTimeline &a, const FileTimeline &b) { return a.displayOrder < b.displayOrder; });
}

} // namespace

YearCreations::YearCreations(FileSystemDataManager &store) : m_store(store), m_worker(store.worker())
{
}

// A year folder made whole or not at all: it is made under a hidden temporary
// name in the storage folder, its metadata written into it, and then it is
// renamed to the first of nameFor(0), nameFor(1), ... that is free (an empty
// name: no more to try). A crash before the rename leaves only the hidden
// folder, which the next launch removes; never a year without its metadata,
// which a launch would give a new id. Taken: every name tried is taken.
YearCreations::FolderMade YearCreations::makeYearFolderOnWorker(const FileSystemDataManager::TimelineMetadata &metadata,
                                                                const std::function<QString(int)> &nameFor,
                                                                QString *name, QString *error)
{
    const QString root = m_store.rootDirectoryURL();
    // The final name is not known yet, so this first candidate serves only to name the metadata
    // path in the warning below.
    const QString firstTarget = childPath(root, nameFor(0));
    const QString temporary = childPath(root,
                                        QLatin1String(FileSystemDataManager::newTimelineFolderPrefix)
                                            + QUuid::createUuid().toString(QUuid::Id128));
    // Called with the path of each disk step before that step is taken: the temporary folder, its
    // metadata file and then the rename target.
    m_store.beforeYearsStep(temporary);
    if (!StoreFiles::createDirectory(temporary, error))
        return FolderMade::Failed;
    // Removes the hidden folder on any exit after it exists. A failed removal is only logged, and
    // the caller still gets Failed or Taken.
    const auto discard = [&] {
        QString removeError;
        if (!StoreFiles::removeFolderOfFiles(temporary, &removeError))
            warn(QStringLiteral("Error removing unfinished timeline folder %1: %2")
                     .arg(QFileInfo(temporary).fileName(), removeError));
    };
    m_store.beforeYearsStep(metadataPath(temporary));
    if (!writeMetadataFile(metadata, temporary, error)) {
        warn(QStringLiteral("Error saving metadata to %1: %2").arg(metadataPath(firstTarget), *error));
        discard();
        return FolderMade::Failed;
    }
    // Ends when nameFor returns an empty name. Names that already exist are skipped without trying
    // a rename.
    for (int attempt = 0;; ++attempt) {
        const QString candidate = nameFor(attempt);
        if (candidate.isEmpty())
            break;
        const QString target = childPath(root, candidate);
        if (StoreFiles::exists(target))
            continue;
        m_store.beforeYearsStep(target);
        if (StoreFiles::moveNoReplace(temporary, target, error)) {
            QString syncError;
            // The rename has already happened, so a failed sync only warns and the result stays
            // Made.
            if (!StoreFiles::syncFolder(root, &syncError))
                warn(QStringLiteral("Error syncing folder %1: %2").arg(root, syncError));
            log(QStringLiteral("Saved metadata to ") + metadataPath(target));
            *name = candidate;
            return FolderMade::Made;
        }
        // Taken meanwhile by someone else: then the next name.
        if (!StoreFiles::exists(target)) {
            discard();
            return FolderMade::Failed;
        }
    }
    discard();
    return FolderMade::Taken;
}

void YearCreations::createTimeline(const QString &name, std::function<void(std::optional<FileTimeline>)> completion)
{
    const QString sanitized = FileSystemDataManager::sanitizeFolderName(name, m_store.calendar().clock());
    // Even this early failure posts the completion instead of calling it, so the caller always
    // gets its result later on the main thread.
    if (sanitized.isEmpty()) {
        log(QStringLiteral("Timeline name cannot be empty."));
        m_store.post([completion] { completion(std::nullopt); });
        return;
    }
    const int currentYear = m_store.calendar().currentYear();
    const QString folder = childPath(m_store.rootDirectoryURL(), sanitized);
    // Listed years plus shared years in flight. For example, 3 listed and 1 shared pending gives
    // 4.
    const qint32 displayOrder = qint32(m_store.timelines().size() + m_timelinesBeingCreatedFromShared.size());
    const QUuid id = QUuid::createUuid();
    // Incremented now and decremented by the wrapped completion before the caller's own completion
    // runs. createTimelineFromShared adds this count to the position it gives.
    ++m_yearsBeingCreated;
    completion = [this, completion](std::optional<FileTimeline> timeline) {
        --m_yearsBeingCreated;
        completion(timeline);
    };

    m_worker->run([this, sanitized, folder, currentYear, displayOrder, id, completion] {
        // On the main thread, looks up the listed year with this path. If it is found, its cards
        // are loaded and it is returned; otherwise the result is nullopt.
        const auto alreadyExists = [&] {
            log(QStringLiteral("Timeline folder '%1' already exists.").arg(sanitized));
            m_store.post([this, folder, completion] {
                const QList<FileTimeline> timelines = m_store.timelines();
                for (const FileTimeline &timeline : timelines) {
                    if (timeline.path == folder) {
                        m_store.loadCards(timeline);
                        completion(timeline);
                        return;
                    }
                }
                completion(std::nullopt);
            });
        };
        // Checked before anything is made. A folder that appears later shows up as Taken and takes
        // the same path.
        if (StoreFiles::exists(folder)) {
            alreadyExists();
            return;
        }
        QString error;
        QString made;
        switch (makeYearFolderOnWorker(
            {id, displayOrder, currentYear, std::nullopt},
            [&sanitized](int attempt) { return attempt == 0 ? sanitized : QString(); }, &made, &error)) {
        case FolderMade::Made:
            break;
        case FolderMade::Taken:
            alreadyExists();
            return;
        case FolderMade::Failed:
            warn(QStringLiteral("Error creating timeline folder %1: %2").arg(folder, error));
            m_store.post([completion] { completion(std::nullopt); });
            return;
        }

        m_store.post([this, sanitized, folder, currentYear, displayOrder, id, completion] {
            // The year is the currentYear captured when the call began, not when the folder was
            // finished.
            const FileTimeline timeline{id, sanitized,   folder, currentYear, SupportedLanguage::English,
                                        {}, displayOrder};
            const CardFileContent firstCard{QUuid::createUuid(), m_store.calendar().now(),
                                            QStringLiteral("My first entry for the week!"), std::nullopt};
            // The first card is saved before the year joins the list, and the completion receives
            // the timeline even when saved is empty.
            m_store.saveCard(firstCard, std::nullopt, timeline,
                             [this, timeline, completion](std::optional<CardFileContent> saved) {
                                 if (saved) {
                                     log(QStringLiteral("Saved initial card %1 for new timeline %2")
                                             .arg(uuidText(saved->id), timeline.name));
                                 }
                                 // Appends only if no year with this id is listed yet, so the year
                                 // is never listed twice.
                                 if (m_store.indexOfTimeline(timeline.id) < 0) {
                                     QList<FileTimeline> timelines = m_store.timelines();
                                     timelines.append(timeline);
                                     sortByDisplayOrder(timelines);
                                     m_store.setTimelines(timelines);
                                 }
                                 completion(timeline);
                             });
        });
    });
}

void YearCreations::createTimelineFromShared(
    const QString &name, const QUuid &id, int year,
    std::function<void(std::optional<FileTimeline>, const QString &error)> completion)
{
    // Rejects an id that is already listed or still being created by an earlier call.
    if (m_store.indexOfTimeline(id) >= 0 || m_timelinesBeingCreatedFromShared.contains(id)) {
        m_store.post(
            [completion] { completion(std::nullopt, QStringLiteral("a timeline with this id exists already")); });
        return;
    }
    const QString base = FileSystemDataManager::sanitizeFolderName(name, m_store.calendar().clock());
    // The sanitised name is one path component without a leading dot; what
    // reaches the disk must still be a plain child of the storage folder.
    if (base.isEmpty() || base.startsWith(QLatin1Char('.')) || base.contains(QLatin1Char('/'))) {
        m_store.post(
            [completion] { completion(std::nullopt, QStringLiteral("the name cannot be used as a folder name")); });
        return;
    }
    // Reserved until the main thread removes it on either outcome, which blocks a second call with
    // the same id meanwhile.
    m_timelinesBeingCreatedFromShared.insert(id);
    const QString root = m_store.rootDirectoryURL();
    m_worker->run([this, base, root, id, year, completion] {
        constexpr int kMaxAttempts = 10000;
        QString error;
        QString folderName;
        // Its position is decided on the main thread below and written then;
        // until that the year has none, like a folder that was never placed.
        const FolderMade made = makeYearFolderOnWorker(
            {id, -1, year, QStringLiteral("en")},
            [&base](int attempt) {
                // Tries base, base_1, …, base_9999. After that the name is empty, which ends the
                // search as Taken.
                if (attempt >= kMaxAttempts)
                    return QString();
                // One arg: a name holding "%1" must stay as it is.
                return attempt == 0 ? base : QStringLiteral("%1_%2").arg(base, QString::number(attempt));
            },
            &folderName, &error);
        const QString folder = childPath(root, folderName);
        // A Made folder whose parent path, as QFileInfo reports it, differs from root is also
        // reported as a failure.
        if (made != FolderMade::Made || QFileInfo(folder).absolutePath() != root) {
            // Taken leaves error empty, so a message is set here. A Failed result keeps
            // makeYearFolderOnWorker's error.
            if (made == FolderMade::Taken)
                error = QStringLiteral("no free folder name for ") + base;
            m_store.post([this, id, error, completion] {
                m_timelinesBeingCreatedFromShared.remove(id);
                completion(std::nullopt, error);
            });
            return;
        }
        m_store.post([this, id, year, folder, folderName, completion] {
            m_timelinesBeingCreatedFromShared.remove(id);
            // After the years listed and those still being made (the default year at launch).
            const FileTimeline timeline{id,
                                        folderName,
                                        folder,
                                        year,
                                        SupportedLanguage::English,
                                        {},
                                        qint32(m_store.timelines().size() + m_yearsBeingCreated)};
            // The metadata written with -1 is rewritten on the worker with the real position. The
            // list below is updated at once, without waiting for this write or checking its
            // result.
            m_worker->run([this, timeline] {
                m_store.beforeYearsStep(metadataPath(timeline.path));
                writeMetadataLogged({timeline.id, timeline.displayOrder, timeline.year, QStringLiteral("en")},
                                    timeline.path);
            });
            QList<FileTimeline> timelines = m_store.timelines();
            timelines.append(timeline);
            sortByDisplayOrder(timelines);
            m_store.setTimelines(timelines);
            completion(timeline, QString());
        });
    });
}
