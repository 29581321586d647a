/*
 * Keeps the store's published state (the list of years, the cards of the year on show, the loading
 * flags, the saving indicator and the last sync time) on the object's own thread and hands every
 * disk job to the StoreWorker. A job runs through m_worker->run, and its result comes back through
 * post, which queues a lambda on this object's thread. That lambda first updates the in-memory
 * lists, then emits the signals, then calls the caller's completion. The worker keeps a folder for
 * each year id (folderOf, setFolder, forgetFolder), and renames and deletions update it. Card
 * writes and removals first pass through tellCardFileChange, which may return an undo that is run
 * when the disk step fails. Construction resolves the root, may start the first load, and ends in
 * handleInitialLoad. The destructor waits for queued jobs.
 */
#include "FileSystemDataManager.h"

#include "CardLoads.h"
#include "DownloadedCardSaves.h"
#include "StoreCoding.h"
#include "StoreFiles.h"
#include "StoreLaunchRead.h"
#include "StoreLog.h"
#include "StoreWorker.h"
#include "UuidText.h"
#include "YearChanges.h"
#include "YearCreations.h"
#include "YearFolder.h"
#include "YearListing.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <filesystem>
#include <system_error>

// The store's front: its published state, the calls that views and the
// synchronisation make, and the jobs small enough to stay here (saves and
// deletions of cards, renames and deletions of years, the reads the
// synchronisation asks for). The larger jobs are parts of their own, each named
// for its job: CardLoads, YearListing, YearCreations, YearChanges and
// DownloadedCardSaves.

using StoreLog::log;
using StoreLog::warn;
using namespace YearFolder;

namespace {

// The code points of a text; a lone surrogate comes out as itself.
QList<char32_t> codePoints(const QString &text)
{
    QList<char32_t> result;
    result.reserve(text.size());
    // A high surrogate followed by a low one becomes a single code point, and the loop skips the
    // low half. For example, the two UTF-16 units of U+1F600 give one entry. A high surrogate at
    // the end, or one followed by anything else, is kept as its own unit. The reserve is therefore
    // an upper bound.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            result.append(QChar::surrogateToUcs4(c, text[i + 1]));
            ++i;
        } else {
            result.append(c.unicode());
        }
    }
    return result;
}

QString defaultRootDirectory()
{
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // When the platform reports no Documents location, the temporary folder is used instead, so
    // the root is never a bare "/Plenwick".
    if (documents.isEmpty())
        documents = QDir::tempPath();
    return QDir::cleanPath(documents + QStringLiteral("/Plenwick"));
}

// A card's newest file in its year's folder: `fileName` (the file it was last
// saved to, may be empty), else whichever card file holds it. The card counts
// as absent only when no file that could hold it failed to read.
FileSystemDataManager::CardRead readNewestCardFile(const QString &folder, const QString &fileName, const QUuid &id)
{
    using Outcome = FileSystemDataManager::CardRead::Outcome;
    QString unreadable; // the first read error met
    bool failed = false;
    const auto read = [&](const QString &path) {
        QString error;
        // The failure kind starts as notACard. A failed read therefore counts as unreadable only
        // when readCardFile reports that kind, and a file that is simply not a card does not spoil
        // an "absent" answer.
        StoreCoding::ReadFailure failure = StoreCoding::ReadFailure::notACard;
        std::optional<CardFileContent> card = StoreCoding::readCardFile(path, &error, &failure);
        // Only the first unreadable error is kept. Later ones still leave failed set but do not
        // overwrite the text.
        if (!card && !failed && failure == StoreCoding::ReadFailure::unreadable) {
            failed = true;
            unreadable = error.isEmpty() ? QStringLiteral("a card file cannot be read") : error;
        }
        return card;
    };
    // The file named by the caller is tried first. If it holds another card, or cannot be read,
    // the whole folder is scanned instead.
    if (!fileName.isEmpty()) {
        std::optional<CardFileContent> card = read(childPath(folder, fileName));
        if (card && card->id == id)
            return {Outcome::read, std::move(card), {}};
    }
    QString error;
    const std::optional<QList<StoreFiles::Entry>> entries = StoreFiles::listDirectory(folder, &error);
    if (!entries)
        return {Outcome::unreadable, std::nullopt,
                error.isEmpty() ? QStringLiteral("its year's folder cannot be listed") : error};
    for (const StoreFiles::Entry *entry : cardFilesOf(*entries)) {
        // The file already tried above is not read twice, and directories that match the card file
        // names are passed over.
        if (entry->name == fileName || entry->isDirectory)
            continue;
        std::optional<CardFileContent> card = read(entry->path);
        if (card && card->id == id)
            return {Outcome::read, std::move(card), {}};
    }
    // One file that could not be read might have held the card, so the answer becomes unreadable
    // rather than absent, carrying the first error met.
    if (failed)
        return {Outcome::unreadable, std::nullopt, unreadable};
    return {Outcome::absent, std::nullopt, {}};
}

} // namespace

// MARK: - Creation and launch

FileSystemDataManager::FileSystemDataManager(QObject *parent) : FileSystemDataManager(Options{}, parent)
{
}

FileSystemDataManager::FileSystemDataManager(Options options, QObject *parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_calendar(m_options.calendar ? m_options.calendar : WeekCalendar::system()),
      m_worker(std::make_unique<StoreWorker>()),
      m_yearListing(std::make_unique<YearListing>(*this)),
      m_cardLoads(std::make_unique<CardLoads>(*this)),
      m_yearCreations(std::make_unique<YearCreations>(*this)),
      m_yearChanges(std::make_unique<YearChanges>(*this)),
      m_downloadedCardSaves(std::make_unique<DownloadedCardSaves>(*this))
{
    // The launch read is adopted only when its root equals the resolved root. Resetting the option
    // afterwards leaves m_launchRead as the store's only hold on it, and only when the roots
    // matched.
    m_rootDirectoryURL = rootDirectoryFor(m_options.rootDirectory);
    // What the launch read ahead is used only for this folder.
    if (m_options.launchRead && m_options.launchRead->rootDirectory() == m_rootDirectoryURL)
        m_launchRead = m_options.launchRead;
    m_options.launchRead.reset();
    std::error_code error;
    // create_directories with an error_code does not throw. An existing folder is not an error, so
    // a second launch logs the folder as in use.
    std::filesystem::create_directories(std::filesystem::path(m_rootDirectoryURL.toStdString()), error);
    if (error)
        warn(QStringLiteral("Error creating app storage directory: ") + QString::fromStdString(error.message()));
    else
        log(QStringLiteral("Using app storage directory: ") + m_rootDirectoryURL);

    // The first load is started from the constructor. handleInitialLoad runs only once the listing
    // has completed.
    if (m_options.loadOnCreation)
        loadTimelinesFromDisk([this] { handleInitialLoad(); });
}

FileSystemDataManager::~FileSystemDataManager()
{
    // Jobs still queued finish first: a write is never cut short, and no job
    // outlives the store it reports to.
    m_worker->waitForDone();
}

QString FileSystemDataManager::rootDirectoryFor(const QString &requested)
{
    // A relative request is made absolute against the current directory and cleaned. For example,
    // "data/./x" with current directory /home/u gives "/home/u/data/x". An empty request gives the
    // default under Documents.
    return requested.isEmpty() ? defaultRootDirectory() : QDir::cleanPath(QDir(requested).absolutePath());
}

std::optional<QString> FileSystemDataManager::frontCardFileOf(const QString &folder)
{
    return CardLoads::frontCardFileOf(folder);
}

void FileSystemDataManager::post(std::function<void()> fn)
{
    // The call is always queued, even from this thread. A completion posted this way therefore
    // runs after the calling function has returned, never inside it.
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void FileSystemDataManager::handleInitialLoad()
{
    // The shared years are pulled from here on: the pull returns at once and
    // adds its years only after the default year has been decided.
    emit timelinesLoaded();
    createDefaultTimelineIfNeeded();
}

bool FileSystemDataManager::areTimelinesInLoadOrder(const std::pair<FileTimeline, QDateTime> &a,
                                                    const std::pair<FileTimeline, QDateTime> &b)
{
    // Years with the same display order fall back to their creation dates. An invalid date sorts
    // first, and two invalid dates compare equal, so neither comes before the other.
    const qint32 orderA = a.first.displayOrder;
    const qint32 orderB = b.first.displayOrder;
    if (orderA == orderB) {
        // An unknown creation date stands for the distant past.
        if (!a.second.isValid())
            return b.second.isValid();
        return b.second.isValid() && a.second < b.second;
    }
    // An order of -1 sorts after every other order. For example, orders 2, -1 and 0 come out as 0,
    // 2, -1.
    if (orderA == -1)
        return false;
    if (orderB == -1)
        return true;
    return orderA < orderB;
}

QList<FileTimeline> FileSystemDataManager::readTimelines(const QString &root, const WeekCalendar &calendar)
{
    // Adapts the calendar to the callback form, asking it for the current year each time the
    // listing needs it.
    return readTimelines(root, [&calendar] { return calendar.currentYear(); });
}

QList<FileTimeline> FileSystemDataManager::readTimelines(const QString &root, const std::function<int()> &currentYearOf,
                                                         const std::function<void(const FileTimeline &)> &yearRead)
{
    return YearListing::readTimelines(root, currentYearOf, yearRead);
}

void FileSystemDataManager::loadTimelinesFromDisk(std::function<void()> completion)
{
    m_yearListing->loadTimelinesFromDisk(std::move(completion));
}

void FileSystemDataManager::waitForTimelines(std::chrono::milliseconds timeout)
{
    m_yearListing->waitForTimelines(timeout);
}

void FileSystemDataManager::createDefaultTimelineIfNeeded()
{
    // m_timelines is read only on the object's own thread. A call from another thread is re-queued
    // there and returns at once.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this] { createDefaultTimelineIfNeeded(); }, Qt::QueuedConnection);
        return;
    }
    // A default year is made only when no year is listed and a root has been selected.
    if (!m_timelines.isEmpty() || !m_isRootDirectorySelected)
        return;
    log(QStringLiteral("No timelines found. Creating default 'My Timeline'."));
    createTimeline(QStringLiteral("My Timeline"), [](std::optional<FileTimeline> timeline) {
        if (timeline)
            log(QStringLiteral("Default 'My Timeline' created. Its cards array should now have one default card."));
        else
            warn(QStringLiteral("Failed to create default 'My Timeline'."));
    });
}

// MARK: - Metadata

bool FileSystemDataManager::saveMetadata(const TimelineMetadata &metadata, const QString &folderPath)
{
    return writeMetadataLogged(metadata, folderPath);
}

void FileSystemDataManager::beforeYearsStep(const QString &path) const
{
    // The hook is optional. When it is unset, the step does nothing.
    if (m_options.beforeYearsStep)
        m_options.beforeYearsStep(path);
}

// MARK: - Years

int FileSystemDataManager::indexOfTimeline(const QUuid &id) const
{
    // A linear search by id. -1 means the year is not in the current list.
    for (qsizetype i = 0; i < m_timelines.size(); ++i) {
        if (m_timelines[i].id == id)
            return int(i);
    }
    return -1;
}

void FileSystemDataManager::createTimeline(const QString &name,
                                           std::function<void(std::optional<FileTimeline>)> completion)
{
    m_yearCreations->createTimeline(name, std::move(completion));
}

void FileSystemDataManager::createTimelineFromShared(
    const QString &name, const QUuid &id, int year,
    std::function<void(std::optional<FileTimeline>, const QString &error)> completion)
{
    m_yearCreations->createTimelineFromShared(name, id, year, std::move(completion));
}

void FileSystemDataManager::renameTimeline(const FileTimeline &timeline, const QString &newName,
                                           std::function<void(std::optional<FileTimeline>)> completion)
{
    // The checks run in this order: empty after sanitizing, unchanged, target exists, year not
    // listed. Each failure still answers through post, so the completion always runs later.
    const QString sanitized = sanitizeFolderName(newName, m_calendar->clock());
    if (sanitized.isEmpty()) {
        log(QStringLiteral("New timeline name is invalid or empty after sanitization."));
        post([completion] { completion(std::nullopt); });
        return;
    }
    // The comparison uses the sanitized name. For example, asking to rename "My_Year" to "My:Year"
    // sanitizes to "My_Year", so nothing moves and the unchanged timeline is returned.
    if (sanitized == timeline.name) {
        log(QStringLiteral("New timeline name '%1' is the same as the current one. No rename performed.")
                .arg(sanitized));
        post([completion, timeline] { completion(timeline); });
        return;
    }
    const QString newFolder = childPath(m_rootDirectoryURL, sanitized);
    const QString alreadyExists = QStringLiteral("A timeline folder with the name '%1' already exists.").arg(sanitized);
    // This check only answers early. The real guard is moveNoReplace on the worker, which also
    // refuses if a folder appears between this check and the move.
    if (StoreFiles::exists(newFolder)) {
        log(alreadyExists);
        post([completion] { completion(std::nullopt); });
        return;
    }
    if (indexOfTimeline(timeline.id) < 0) {
        log(QStringLiteral("Timeline with ID %1 not found in current list for renaming.").arg(uuidText(timeline.id)));
        post([completion] { completion(std::nullopt); });
        return;
    }

    m_worker->run([this, timeline, sanitized, newFolder, alreadyExists, completion] {
        const QString oldFolder = m_worker->folderOf(timeline.id, timeline.path);
        const QString oldComponent = QFileInfo(oldFolder).fileName();
        const QString newComponent = QFileInfo(newFolder).fileName();
        QString error;
        // On failure, the existence of the target decides the message: a folder that appeared
        // meanwhile is logged as a name clash, anything else as an error.
        if (!StoreFiles::moveNoReplace(oldFolder, newFolder, &error)) {
            if (StoreFiles::exists(newFolder))
                log(alreadyExists);
            else
                warn(QStringLiteral("Error renaming timeline folder from '%1' to '%2': %3")
                         .arg(oldComponent, newComponent, error));
            post([completion] { completion(std::nullopt); });
            return;
        }
        // Recorded on the worker in the same job that moved the folder, and before the result is
        // posted to the main thread.
        m_worker->setFolder(timeline.id, newFolder);
        log(QStringLiteral("Renamed timeline folder from '%1' to '%2'").arg(oldComponent, newComponent));
        post([this, timeline, sanitized, newFolder, completion] {
            // Look the year up again: the list may have changed while the folder moved.
            FileTimeline updated = timeline;
            const int index = indexOfTimeline(timeline.id);
            if (index >= 0) {
                // The listed entry is used, not the caller's copy, so fields changed meanwhile are
                // kept. Only the name and path are replaced.
                updated = m_timelines[index];
                updated.name = sanitized;
                updated.path = newFolder;
                QList<FileTimeline> timelines = m_timelines;
                timelines[index] = updated;
                setTimelines(timelines);
            } else {
                // When the year has left the list meanwhile, the caller still gets its own copy
                // with the new name and path.
                updated.name = sanitized;
                updated.path = newFolder;
            }
            log(QStringLiteral("Timeline '%1' (ID: %2) successfully renamed to '%3'.")
                    .arg(timeline.name, uuidText(timeline.id), sanitized));
            completion(updated);
        });
    });
}

void FileSystemDataManager::deleteTimeline(const FileTimeline &timeline, std::function<void(bool)> completion)
{
    log(QStringLiteral("Attempting to delete timeline: %1 at %2").arg(timeline.name, timeline.path));
    m_worker->run([this, timeline, completion] {
        const QString folder = m_worker->folderOf(timeline.id, timeline.path);
        QString error;
        if (!StoreFiles::removeYearFolder(folder, &error)) {
            warn(QStringLiteral("Error deleting timeline folder %1: %2").arg(folder, error));
            post([completion] { completion(false); });
            return;
        }
        // The worker's folder for the id is dropped only after the folder is gone. A failed
        // removal keeps it.
        m_worker->forgetFolder(timeline.id);
        post([this, timeline, completion] {
            // Read before the list changes. The cards on show are cleared only when they belonged
            // to the deleted year, and display orders are renumbered after the removal.
            const bool wasShown = m_idOfCurrentlyLoadedCards == timeline.id;
            QList<FileTimeline> timelines = m_timelines;
            timelines.removeIf([&](const FileTimeline &t) { return t.id == timeline.id; });
            setTimelines(timelines);
            if (wasShown)
                setSelectedTimelineCards({});
            updateDisplayOrders();
            completion(true);
            log(QStringLiteral("Deleted timeline: ") + timeline.name);
        });
    });
}

void FileSystemDataManager::moveTimelines(const QList<int> &fromOffsets, int toOffset)
{
    m_yearChanges->moveTimelines(fromOffsets, toOffset);
}

void FileSystemDataManager::updateDisplayOrders()
{
    m_yearChanges->updateDisplayOrders();
}

QString FileSystemDataManager::sanitizeFolderName(const QString &name, const Clock &clock)
{
    // Longest name in UTF-8 bytes: well inside the usual 255-byte limit of one
    // path component, with room for a "_<n>" suffix.
    constexpr qsizetype kMaxBytes = 200;

    // Refused: path separators, characters that Windows forbids in names, the Unicode line and
    // paragraph separators, and code points in the control, format, unassigned or surrogate
    // categories. A lone surrogate left by codePoints falls in the last group.
    auto isInvalid = [](char32_t c) {
        switch (c) {
        case U'\\':
        case U'/':
        case U':':
        case U'*':
        case U'?':
        case U'"':
        case U'<':
        case U'>':
        case U'|':
        case 0x0085:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            break;
        }
        const QChar::Category category = QChar::category(c);
        return category == QChar::Other_Control || category == QChar::Other_Format
            || category == QChar::Other_NotAssigned || category == QChar::Other_Surrogate;
    };

    QString replaced;
    replaced.reserve(name.size());
    // Each refused code point becomes one underscore. For example, "a/b?" becomes "a_b_".
    for (const char32_t c : codePoints(name)) {
        if (isInvalid(c))
            replaced.append(QLatin1Char('_'));
        else
            replaced.append(QString::fromUcs4(&c, 1));
    }

    // With dotsOnly set, only dots are stripped from both ends. Otherwise dots and whitespace are
    // stripped together.
    auto trim = [](QString text, bool dotsOnly) {
        auto strip = [dotsOnly](QChar c) { return c == QLatin1Char('.') || (!dotsOnly && c.isSpace()); };
        qsizetype begin = 0;
        qsizetype end = text.size();
        while (begin < end && strip(text[begin]))
            ++begin;
        while (end > begin && strip(text[end - 1]))
            --end;
        return text.mid(begin, end - begin);
    };

    const QString withoutDots = trim(replaced, true);
    // A name of dots only, such as ".." or "...", gets a generated name with the clock's seconds.
    // A clock at 1700000000 gives "Untitled_Timeline_1700000000". A name of blanks only passes
    // this check and comes out empty after the next trim, which renameTimeline treats as refused.
    if (withoutDots.isEmpty())
        return QStringLiteral("Untitled_Timeline_%1").arg(clock.now().toSecsSinceEpoch());

    // Dots and blanks go together: the name must never start with a dot (a
    // hidden folder) nor be "." or "..".
    QString result = trim(withoutDots, false);
    // The name is cut at whole code points, so a multi-byte character is never split. For example,
    // 100 characters of 3 bytes each (300 bytes) keep the first 66 characters (198 bytes), because
    // the 67th would make 201.
    if (result.toUtf8().size() > kMaxBytes) {
        QString bounded;
        qsizetype bytes = 0;
        for (const char32_t c : codePoints(result)) {
            const QString piece = QString::fromUcs4(&c, 1);
            const qsizetype size = piece.toUtf8().size();
            if (bytes + size > kMaxBytes)
                break;
            bytes += size;
            bounded.append(piece);
        }
        // The cut may leave a dot or blank at the end, so it is trimmed again. The result cannot
        // become empty: the first code point kept is neither a dot nor a blank and takes at most 4
        // bytes.
        result = trim(bounded, false);
    }
    return result;
}

// MARK: - Cards

QString FileSystemDataManager::cardFileName(const QDateTime &timestamp) const
{
    return fileNameForDate(*m_calendar, timestamp);
}

void FileSystemDataManager::setFrontCardFirst(bool frontCardFirst)
{
    m_cardLoads->setFrontCardFirst(frontCardFirst);
}

void FileSystemDataManager::frontCardShown(const QUuid &cardId)
{
    m_cardLoads->frontCardShown(cardId);
}

void FileSystemDataManager::loadCards(const std::optional<FileTimeline> &timeline)
{
    m_cardLoads->loadCards(timeline);
}

void FileSystemDataManager::saveCard(const CardFileContent &card, const std::optional<QByteArray> &imageData,
                                     const FileTimeline &timeline,
                                     std::function<void(std::optional<CardFileContent>)> completion)
{
    // The indicator is switched on through post, so it changes on the object's thread even when
    // the save comes from elsewhere.
    post([this] { setShowingSavingIndicator(true); });
    // The job holds its own reference to the calendar instead of reading m_calendar from the
    // worker thread.
    const std::shared_ptr<WeekCalendar> calendar = m_calendar;
    m_worker->run([this, card, imageData, timeline, calendar, completion] {
        CardFileContent copy = card;
        // Only the copy gets the base64 image. The caller's card is left as it was.
        if (imageData) {
            copy.imageData = imageData->toBase64();
            log(QStringLiteral("Embedded image data as base64 in card ") + uuidText(copy.id));
        }
        const QString fileName = fileNameForDate(*calendar, copy.timestamp);
        const QString target = childPath(m_worker->folderOf(timeline.id, timeline.path), fileName);

        QString error;
        std::optional<QByteArray> bytes = StoreCoding::encodeCard(copy, &error);
        bool written = false;
        if (bytes) {
            QString detail;
            // Unlike a downloaded card, a card saved here overwrites its own older file. Only a
            // file holding another card, or one that cannot be read, is refused.
            switch (occupantOf(target, copy.id, &detail)) {
            case Occupant::OtherCard:
                error = QStringLiteral("the file already holds another card (%1) and is left untouched").arg(detail);
                break;
            case Occupant::Unreadable:
                error =
                    QStringLiteral("the existing file cannot be read as a card (%1) and is left untouched").arg(detail);
                break;
            case Occupant::Nothing:
            case Occupant::SameCard: {
                // The notice is told before the write. When the write fails, the undo it returned
                // is run. That undo is empty when no notice is set or the notice returned none.
                const std::function<void()> undo =
                    tellCardFileChange({CardFileChange::Kind::saved, timeline, copy.id, fileName, 0, {}});
                written = StoreFiles::writeAtomically(target, *bytes, &error);
                // The undo runs only when the write failed, so a successful save is never reverted
                // here.
                if (!written && undo)
                    undo();
                break;
            }
            }
        }
        bytes.reset();
        // A failed save still schedules the indicator reset, then answers with nullopt.
        if (!written) {
            warn(QStringLiteral("Error saving card JSON %1: %2").arg(fileName, error));
            post([this, completion] {
                scheduleSavingIndicatorReset();
                completion(std::nullopt);
            });
            return;
        }
        log(QStringLiteral("Saved card JSON with embedded image to ") + target);
        post([this, copy, timeline, completion] {
            // Memory changes only when this year's cards are on show. A card already listed is
            // replaced in place; a new one is appended and the list re-sorted newest first.
            if (m_idOfCurrentlyLoadedCards == timeline.id) {
                QList<CardFileContent> cards = m_selectedTimelineCards;
                const auto found =
                    std::find_if(cards.begin(), cards.end(), [&](const CardFileContent &c) { return c.id == copy.id; });
                if (found != cards.end()) {
                    *found = copy;
                    setSelectedTimelineCards(cards);
                    log(QStringLiteral("Updated card %1 in memory for timeline: %2")
                            .arg(uuidText(copy.id), timeline.name));
                } else {
                    cards.append(copy);
                    sortNewestFirst(cards);
                    setSelectedTimelineCards(cards);
                    log(QStringLiteral("Added new card %1 to memory for timeline: %2")
                            .arg(uuidText(copy.id), timeline.name));
                }
            }
            // cardSaved is emitted for every successful save, whether or not its year is on show.
            emit cardSaved(copy, timeline);
            scheduleSavingIndicatorReset();
            completion(copy);
        });
    });
}

void FileSystemDataManager::setBeforeCardFileChange(CardFileChangeNotice notice)
{
    std::lock_guard lock(m_cardFileChangeLock);
    m_beforeCardFileChange = std::move(notice);
    // Every new notice bumps the counter. Undo records made under an earlier notice then stop
    // working (see tellCardFileChange).
    ++m_cardFileChangeNotices;
}

std::function<void()> FileSystemDataManager::tellCardFileChange(const CardFileChange &change)
{
    std::lock_guard lock(m_cardFileChangeLock);
    if (!m_beforeCardFileChange)
        return {};
    // The notice is called with the lock held, and its own undo is wrapped below.
    std::function<void()> undo = m_beforeCardFileChange(change);
    if (!undo)
        return {};
    // Only while the notice that made the record is still the one set.
    return [this, undo = std::move(undo), notices = m_cardFileChangeNotices] {
        std::lock_guard lock(m_cardFileChangeLock);
        // For example, notice A is set and the counter becomes 1, and a record made under A
        // captures 1. After notice B is set the counter is 2, so running A's undo does nothing.
        if (notices == m_cardFileChangeNotices)
            undo();
    };
}

void FileSystemDataManager::scheduleSavingIndicatorReset()
{
    // A one-shot timer tied to this object switches the indicator off after
    // savingIndicatorResetMs. Every finished save starts its own timer.
    QTimer::singleShot(m_options.savingIndicatorResetMs, this, [this] { setShowingSavingIndicator(false); });
}

void FileSystemDataManager::deleteCard(const CardFileContent &card, const FileTimeline &timeline,
                                       std::function<void(bool)> completion)
{
    const std::shared_ptr<WeekCalendar> calendar = m_calendar;
    m_worker->run([this, card, timeline, calendar, completion] {
        const QString fileName = fileNameForDate(*calendar, card.timestamp);
        const QString target = childPath(m_worker->folderOf(timeline.id, timeline.path), fileName);
        const CardFileChange deletion{CardFileChange::Kind::deleted, timeline, card.id, fileName, 0, {}};
        bool outcome = false;
        QString detail;
        switch (occupantOf(target, card.id, &detail)) {
        // A missing file counts as a successful deletion. The notice is still told, and its undo
        // is ignored because there is nothing to restore.
        case Occupant::Nothing:
            log(QStringLiteral("Card file not found for deletion: ") + target);
            // The card is deleted all the same, and is told as such.
            (void)tellCardFileChange(deletion);
            outcome = true;
            break;
        case Occupant::OtherCard:
            // This card is not on disk; the file belongs to another card and stays.
            log(QStringLiteral("Card file not found for deletion: %1 (the file holds card %2)").arg(target, detail));
            (void)tellCardFileChange(deletion);
            outcome = true;
            break;
        // A file that cannot be read as a card is neither removed nor treated as deleted, so the
        // outcome stays false.
        case Occupant::Unreadable:
            warn(QStringLiteral("Error deleting card: %1 cannot be read as a card (%2) and is left in place")
                     .arg(target, detail));
            break;
        case Occupant::SameCard: {
            QString error;
            const std::function<void()> undo = tellCardFileChange(deletion);
            // As with saves, the notice comes first, and its undo runs only if the removal fails.
            outcome = StoreFiles::removeFile(target, &error);
            if (!outcome && undo)
                undo();
            if (outcome)
                log(QStringLiteral("Deleted card file: ") + target);
            else
                warn(QStringLiteral("Error deleting card: ") + error);
            break;
        }
        }
        post([this, card, timeline, outcome, completion] {
            // Memory and the cardDeleted signal change only for a deletion that succeeded in a
            // year still listed. The completion runs in every case.
            if (outcome && indexOfTimeline(timeline.id) >= 0) {
                if (m_idOfCurrentlyLoadedCards == timeline.id) {
                    QList<CardFileContent> cards = m_selectedTimelineCards;
                    cards.removeIf([&](const CardFileContent &c) { return c.id == card.id; });
                    setSelectedTimelineCards(cards);
                    log(QStringLiteral("Removed card %1 from memory for timeline: %2")
                            .arg(uuidText(card.id), timeline.name));
                }
                emit cardDeleted(card, timeline);
            }
            completion(outcome);
        });
    });
}

void FileSystemDataManager::changeYear(const FileTimeline &timeline, int newYear,
                                       std::function<void(std::optional<FileTimeline>)> completion)
{
    const int index = indexOfTimeline(timeline.id);
    if (index < 0) {
        log(QStringLiteral("Timeline not found for year change: ") + timeline.name);
        post([completion] { completion(std::nullopt); });
        return;
    }
    log(QStringLiteral("Attempting to change year for timeline '%1' to %2")
            .arg(timeline.name, QString::number(newYear)));
    FileTimeline updated = timeline;
    updated.year = newYear;
    // The listed entry, not the caller's copy, goes to the worker as the year's current state.
    // updated only carries the new year with the caller's name and id.
    const FileTimeline listed = m_timelines[index];
    const std::shared_ptr<WeekCalendar> calendar = m_calendar;

    m_worker->run([this, updated, listed, newYear, calendar, completion] {
        const YearChanges::YearChange change =
            m_yearChanges->changeYearOnWorker(listed, updated.name, newYear, *calendar);
        post([this, updated, newYear, change, completion] {
            // When nothing was changed, a clash week (when reported) is emitted so the view can
            // name it, and the caller gets nullopt.
            if (!change.made) {
                if (change.clashWeek)
                    emit yearChangeClashed(updated.id, newYear, *change.clashWeek);
                completion(std::nullopt);
                return;
            }
            // A partial move still updates the list and reloads the shown cards, because the
            // year's metadata has changed. It then answers with nullopt and emits no
            // timelineYearChanged.
            if (!change.allMoved) {
                warn(QStringLiteral("Failed to update one or more cards for timeline '%1' during year change. "
                                    "Metadata updated, but card data may be inconsistent.")
                         .arg(updated.name));
            }
            FileTimeline result = updated;
            const int index = indexOfTimeline(updated.id);
            if (index >= 0) {
                QList<FileTimeline> timelines = m_timelines;
                timelines[index].year = newYear;
                result = timelines[index];
                setTimelines(timelines);
            }
            // The shown cards are reloaded because their files were moved by the change.
            if (m_idOfCurrentlyLoadedCards == updated.id)
                loadCards(result);
            if (!change.allMoved) {
                completion(std::nullopt);
                return;
            }
            emit timelineYearChanged(result, newYear, change.moved);
            log(QStringLiteral("Successfully changed year for timeline '%1' to %2 and updated its cards.")
                    .arg(result.name, QString::number(newYear)));
            completion(result);
        });
    });
}

bool FileSystemDataManager::waitForPendingWrites(QDeadlineTimer deadline)
{
    // Blocks until the worker is idle or the deadline passes, and returns what the worker reports.
    return m_worker->waitForDone(deadline);
}

// MARK: - Published state

namespace {

// Sets a published value; true when it changed, so its signal is due.
template <typename T>
bool changeValue(T &member, const T &value)
{
    // Only the flags and the sync time go through this. setTimelines and setSelectedTimelineCards
    // emit their signals even when the value is equal.
    if (member == value)
        return false;
    member = value;
    return true;
}

} // namespace

void FileSystemDataManager::setTimelines(const QList<FileTimeline> &timelines)
{
    m_timelines = timelines;
    emit timelinesChanged();
}

void FileSystemDataManager::setSelectedTimelineCards(const QList<CardFileContent> &cards)
{
    m_selectedTimelineCards = cards;
    emit selectedTimelineCardsChanged();
}

void FileSystemDataManager::setIsLoadingTimelines(bool value)
{
    if (changeValue(m_isLoadingTimelines, value))
        emit isLoadingTimelinesChanged();
}

void FileSystemDataManager::setIsLoadingCards(bool value)
{
    if (changeValue(m_isLoadingCards, value))
        emit isLoadingCardsChanged();
}

void FileSystemDataManager::setIsLoadingMoreCards(bool value)
{
    if (changeValue(m_isLoadingMoreCards, value))
        emit isLoadingMoreCardsChanged();
}

void FileSystemDataManager::setShowingSavingIndicator(bool value)
{
    if (changeValue(m_showingSavingIndicator, value))
        emit showingSavingIndicatorChanged();
}

void FileSystemDataManager::setLastSyncTime(const QDateTime &value)
{
    if (changeValue(m_lastSyncTime, value))
        emit lastSyncTimeChanged();
}

// MARK: - Operations for the synchronisation of shared years

void FileSystemDataManager::recordSyncTime(const QDateTime &time)
{
    setLastSyncTime(time);
}

void FileSystemDataManager::saveDownloadedCards(const QList<CardFileContent> &cards, const FileTimeline &timeline,
                                                std::function<void(const QList<bool> &saved)> completion)
{
    m_downloadedCardSaves->saveDownloadedCards(cards, timeline, std::move(completion));
}

void FileSystemDataManager::readTimelineCards(const FileTimeline &timeline,
                                              std::function<void(std::optional<QList<CardFileContent>>)> completion)
{
    // Files that fail to read are warned about and left out, so the list holds only the readable
    // cards. nullopt means the folder itself could not be listed.
    m_worker->run([this, timeline, completion] {
        QString error;
        const QString folder = m_worker->folderOf(timeline.id, timeline.path);
        const std::optional<QList<StoreFiles::Entry>> entries = StoreFiles::listDirectory(folder, &error);
        if (!entries) {
            warn(QStringLiteral("Error listing card files for timeline %1: %2").arg(timeline.name, error));
            post([completion] { completion(std::nullopt); });
            return;
        }
        QList<CardFileContent> cards;
        for (const StoreFiles::Entry *entry : cardFilesOf(*entries)) {
            if (std::optional<CardFileContent> card = StoreCoding::readCardFile(entry->path, &error))
                cards.append(std::move(*card));
            else
                warn(QStringLiteral("Error reading local card file: ") + error);
        }
        post([completion, cards = std::move(cards)] { completion(cards); });
    });
}

void FileSystemDataManager::readTimelineCardIds(const FileTimeline &timeline,
                                                std::function<void(std::optional<QSet<QUuid>>)> completion)
{
    m_worker->run([this, timeline, completion] {
        QString error;
        const QString folder = m_worker->folderOf(timeline.id, timeline.path);
        const std::optional<QList<StoreFiles::Entry>> entries = StoreFiles::listDirectory(folder, &error);
        if (!entries) {
            post([completion] { completion(std::nullopt); });
            return;
        }
        QSet<QUuid> ids;
        for (const StoreFiles::Entry *entry : cardFilesOf(*entries)) {
            // Directories whose names match the card file pattern are passed over. Unreadable
            // files are warned about and add no id.
            if (entry->isDirectory)
                continue;
            if (std::optional<CardFileContent> card = StoreCoding::readCardFile(entry->path, &error))
                ids.insert(card->id);
            else
                warn(QStringLiteral("Error reading local card file: ") + error);
        }
        post([completion, ids = std::move(ids)] { completion(ids); });
    });
}

void FileSystemDataManager::readCard(const FileTimeline &timeline, const QString &fileName, const QUuid &cardId,
                                     std::function<void(CardRead)> completion)
{
    m_worker->run([this, timeline, fileName, cardId, completion] {
        // The whole search runs on the worker. The result is moved into the posted lambda, which
        // is mutable so it can move it on to the completion.
        CardRead read = readNewestCardFile(m_worker->folderOf(timeline.id, timeline.path), fileName, cardId);
        post([completion, read = std::move(read)]() mutable { completion(std::move(read)); });
    });
}

void FileSystemDataManager::cardFilesExist(const FileTimeline &timeline, const QStringList &fileNames,
                                           std::function<void(const QList<bool> &exist)> completion)
{
    m_worker->run([this, timeline, fileNames, completion] {
        const QString folder = m_worker->folderOf(timeline.id, timeline.path);
        QList<bool> exist;
        exist.reserve(fileNames.size());
        // Checks existence only, not content, and gives one answer per name in the order given.
        // QFileInfo::exists is also true when a directory has that name.
        for (const QString &name : fileNames)
            exist.append(QFileInfo::exists(childPath(folder, name)));
        post([completion, exist] { completion(exist); });
    });
}
