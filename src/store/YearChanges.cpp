#include "YearChanges.h"

#include "FileSystemDataManager.h"
#include "StoreCoding.h"
#include "StoreFiles.h"
#include "StoreLog.h"
#include "StoreWorker.h"
#include "UuidText.h"
#include "YearFolder.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>
#include <algorithm>
#include <functional>

using StoreLog::log;
using StoreLog::warn;
using namespace YearFolder;

using TimelineMetadata = FileSystemDataManager::TimelineMetadata;

namespace {

// The date a year change gives a card: the same week, weekday and time of day
// in the week-based year `year` (parts of a second dropped).
std::optional<QDateTime> dateInYear(const WeekCalendar &calendar, const QDateTime &timestamp, int year)
{
    const WeekCalendar::Components c = calendar.components(timestamp);
    return calendar.date(year, c.weekOfYear, c.weekday, c.hour, c.minute, c.second);
}

// The order file of a reorder: the years' ids, first position first.
QByteArray encodeTimelineOrder(const QList<FileTimeline> &inOrder)
{
    QJsonArray ids;
    for (const FileTimeline &year : inOrder)
        ids.append(uuidText(year.id));
    return QJsonDocument(QJsonObject{{QStringLiteral("order"), ids}}).toJson();
}

// One card of a year change: the file it is read from, the card as it was and
// with its new date, and the file of the new date.
struct YearMove
{
    const StoreFiles::Entry *from = nullptr;
    CardFileContent original;
    CardFileContent card; // with its new date
    QString target;       // file name of the new date
    int week = 0;
};

// Every card file of a year folder read, and where each card goes in `newYear`.
struct YearMovePlan
{
    QList<YearMove> moves;
    QStringList unreadable; // names of the files that are not cards: they stay as they are
    bool undated = false;   // a card has no date in the new year
    // The first move into each file, and the move out of each file.
    QHash<QString, qsizetype> byTarget;
    QHash<QString, qsizetype> bySource;
};

YearMovePlan planYearMoves(const QList<StoreFiles::Entry> &entries, const WeekCalendar &calendar, int newYear,
                           const QString &name)
{
    YearMovePlan plan;
    QString error;
    for (const StoreFiles::Entry &entry : entries) {
        if (entry.isHidden || !isCardFileName(entry.name))
            continue;
        const std::optional<CardFileContent> card = StoreCoding::readCardFile(entry.path, &error);
        if (!card) {
            // Not a card: it stays as it is, and the others move.
            warn(QStringLiteral("Error processing card file %1 for year change: %2").arg(entry.name, error));
            plan.unreadable.append(entry.name);
            continue;
        }
        const std::optional<QDateTime> newDate = dateInYear(calendar, card->timestamp, newYear);
        if (!newDate) {
            warn(QStringLiteral("Failed to adjust date for card %1 in %2").arg(uuidText(card->id), name));
            plan.undated = true;
            continue;
        }
        YearMove move{&entry, *card, *card, fileNameForDate(calendar, *newDate), calendar.weekOfYear(*newDate)};
        move.card.timestamp = *newDate;
        plan.moves.append(move);
    }
    for (qsizetype i = 0; i < plan.moves.size(); ++i)
        plan.bySource.insert(plan.moves[i].from->name, i);
    return plan;
}

// Every new file must be free, or hold the card that goes there (its own
// file, or a copy a cut-short change of the same year left), and no two
// different cards may go into one file. Fills plan.byTarget; the first move
// that clashes, with what it clashes with.
std::optional<std::pair<qsizetype, QString>> findYearChangeClash(YearMovePlan &plan)
{
    const auto sameCard = [](const CardFileContent &a, const CardFileContent &b) {
        return a.id == b.id && a.timestamp == b.timestamp && a.notes == b.notes && a.imageData == b.imageData;
    };
    const QList<YearMove> &moves = plan.moves;
    for (qsizetype i = 0; i < moves.size(); ++i) {
        const YearMove &move = moves[i];
        QString clash;
        if (plan.unreadable.contains(move.target)) {
            clash = QStringLiteral("%1 of %2 would replace %3, which cannot be read as a card")
                        .arg(move.from->name, uuidText(move.card.id), move.target);
        } else if (const auto first = plan.byTarget.constFind(move.target); first != plan.byTarget.cend()) {
            const YearMove &other = moves[*first];
            if (!sameCard(other.card, move.card))
                clash =
                    QStringLiteral("%1 and %2 would both go to %3").arg(other.from->name, move.from->name, move.target);
        } else if (const auto occupant = plan.bySource.constFind(move.target);
                   occupant != plan.bySource.cend() && moves[*occupant].original.id != move.card.id) {
            clash = QStringLiteral("%1 would replace %2, which holds another card").arg(move.from->name, move.target);
        }
        if (!clash.isEmpty())
            return std::make_pair(i, clash);
        plan.byTarget.insert(move.target, i);
    }
    return std::nullopt;
}

// Undoes the new files of the moves `written`: a file that held a card before
// gets that card back, a new one is removed.
void undoNewCardFiles(const YearMovePlan &plan, const QList<qsizetype> &written, const QString &folder)
{
    for (const qsizetype i : written) {
        const YearMove &move = plan.moves[i];
        QString undoError = QStringLiteral("the card cannot be encoded");
        bool undone = false;
        if (const auto source = plan.bySource.constFind(move.target); source != plan.bySource.cend()) {
            if (const std::optional<QByteArray> bytes = StoreCoding::encodeCard(plan.moves[*source].original))
                undone = StoreFiles::writeAtomically(childPath(folder, move.target), *bytes, &undoError);
        } else {
            undone = StoreFiles::removeFile(childPath(folder, move.target), &undoError);
        }
        if (!undone)
            warn(QStringLiteral("Error undoing year change of card file %1: %2").arg(move.target, undoError));
    }
}

// Writes every card under its new date into its new file, beside its old one
// (a card whose date stays keeps its file). When a write fails, what was
// written is undone and the result is false.
bool writeNewCardFiles(const YearMovePlan &plan, const QString &folder,
                       const std::function<void(const QString &)> &step, QList<qsizetype> *written)
{
    QString error;
    for (qsizetype i = 0; i < plan.moves.size(); ++i) {
        const YearMove &move = plan.moves[i];
        if (plan.byTarget.value(move.target) != i)
            continue; // the same card goes there from another file
        const auto occupant = plan.bySource.constFind(move.target);
        if (occupant != plan.bySource.cend() && plan.moves[*occupant].original.timestamp == move.card.timestamp)
            continue; // the file holds this card with this date already
        const std::optional<QByteArray> bytes = StoreCoding::encodeCard(move.card, &error);
        step(childPath(folder, move.target));
        if (!bytes || !StoreFiles::writeAtomically(childPath(folder, move.target), *bytes, &error)) {
            warn(QStringLiteral("Error processing card file %1 for year change: %2").arg(move.from->name, error));
            undoNewCardFiles(plan, *written, folder);
            return false;
        }
        written->append(i);
    }
    return true;
}

// Removes the files the cards left. One that cannot be removed is a copy the
// next load removes.
void removeOldCardFiles(const YearMovePlan &plan, const std::function<void(const QString &)> &step)
{
    QString error;
    for (const YearMove &move : plan.moves) {
        if (plan.byTarget.contains(move.from->name))
            continue;
        step(move.from->path);
        if (!StoreFiles::removeFile(move.from->path, &error))
            warn(QStringLiteral("Error processing card file %1 for year change: %2").arg(move.from->name, error));
    }
}

} // namespace

YearChanges::YearChanges(FileSystemDataManager &store) : m_store(store), m_worker(store.worker())
{
}

std::optional<QList<QUuid>> YearChanges::readTimelineOrder(const QString &path, QString *error)
{
    const std::optional<QByteArray> bytes = StoreFiles::readSmallFile(path, 16 * 1024 * 1024);
    if (!bytes) {
        *error = QStringLiteral("the file cannot be read");
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &parseError);
    const QJsonValue order = document.object().value(QStringLiteral("order"));
    if (parseError.error != QJsonParseError::NoError || !order.isArray()) {
        *error = QStringLiteral("the file holds no order");
        return std::nullopt;
    }
    QList<QUuid> ids;
    for (const QJsonValue &value : order.toArray()) {
        const std::optional<QUuid> id = StoreCoding::parseUuid(value.toString().toStdString());
        if (!id) {
            *error = QStringLiteral("the order holds something else than an id");
            return std::nullopt;
        }
        ids.append(*id);
    }
    return ids;
}

// Whether two cards are the two files of one card that a year change left when
// it was cut short: the same card with the same notes and picture, one of them
// dated as the year change dates the other.
bool YearChanges::isYearChangeCopy(const CardFileContent &a, const CardFileContent &b, const WeekCalendar &calendar)
{
    if (a.id != b.id || a.timestamp == b.timestamp || a.notes != b.notes || a.imageData != b.imageData)
        return false;
    return dateInYear(calendar, a.timestamp, calendar.yearForWeekOfYear(b.timestamp)) == b.timestamp
        || dateInYear(calendar, b.timestamp, calendar.yearForWeekOfYear(a.timestamp)) == a.timestamp;
}

// The caller copied the year on the main thread, but the published list lags
// behind the worker: a year change or a reorder queued earlier may already have
// written a new year or position. So the value not being changed here comes
// from the file as it stands, and a file that names another year (a folder
// name taken over by a new year after a delete) is never replaced.
bool YearChanges::rewriteYearMetadata(const FileTimeline &year, std::optional<qint32> newOrder,
                                      std::optional<int> newYear, bool onlyIfOrderDiffers)
{
    const QString folder = m_worker->folderOf(year.id, year.path);
    TimelineMetadata metadata{year.id, year.displayOrder, year.year, SupportedLanguages::rawValue(year.language)};
    if (const std::optional<TimelineMetadata> onDisk = StoreCoding::readMetadataFile(metadataPath(folder))) {
        if (onDisk->id != year.id) {
            warn(QStringLiteral(
                     "Error saving metadata to %1: the file belongs to another timeline (%2) and is left untouched")
                     .arg(metadataPath(folder), uuidText(onDisk->id)));
            return false;
        }
        if (onlyIfOrderDiffers && newOrder && onDisk->displayOrder == *newOrder)
            return true;
        metadata.displayOrder = onDisk->displayOrder;
        if (onDisk->year)
            metadata.year = onDisk->year;
    }
    if (newOrder)
        metadata.displayOrder = *newOrder;
    if (newYear)
        metadata.year = *newYear;
    return writeMetadataLogged(metadata, folder);
}

// A year's position lives in its own metadata file, so a new order is written
// into several files. When more than one is to change, the order is first
// written whole into one file of the storage folder, and removed once every
// year's file holds it: a launch after a crash in between finds it and
// completes the order, so the years come back in the old order or the new one,
// never in a mix of both.
void YearChanges::renumberOnWorker(const QList<FileTimeline> &inOrder)
{
    QList<bool> toWrite(inOrder.size(), false);
    for (qsizetype i = 0; i < inOrder.size(); ++i) {
        const std::optional<TimelineMetadata> onDisk =
            StoreCoding::readMetadataFile(metadataPath(m_worker->folderOf(inOrder[i].id, inOrder[i].path)));
        toWrite[i] = !onDisk || onDisk->displayOrder != qint32(i);
    }
    const qsizetype writes = std::count(toWrite.cbegin(), toWrite.cend(), true);
    if (writes == 0)
        return;
    const QString root = m_store.rootDirectoryURL();
    const QString orderFile = childPath(root, QLatin1String(FileSystemDataManager::timelineOrderFile));
    QString error;
    bool ordered = false;
    if (writes > 1) {
        m_store.beforeYearsStep(orderFile);
        ordered = StoreFiles::writeAtomically(orderFile, encodeTimelineOrder(inOrder), &error);
        if (!ordered)
            warn(QStringLiteral("Error saving the new order of timelines to %1: %2").arg(orderFile, error));
    }
    for (qsizetype i = 0; i < inOrder.size(); ++i) {
        if (!toWrite[i])
            continue;
        m_store.beforeYearsStep(metadataPath(m_worker->folderOf(inOrder[i].id, inOrder[i].path)));
        rewriteYearMetadata(inOrder[i], qint32(i), std::nullopt, true);
    }
    if (ordered) {
        // Removed even when a write failed: a later reorder or renumbering
        // writes the files on its own, and a stale order must never undo it.
        m_store.beforeYearsStep(orderFile);
        if (!StoreFiles::removeFile(orderFile, &error))
            warn(QStringLiteral("Error removing %1: %2").arg(orderFile, error));
        else if (!StoreFiles::syncFolder(root, &error))
            warn(QStringLiteral("Error syncing folder %1: %2").arg(root, error));
    }
}

void YearChanges::moveTimelines(const QList<int> &fromOffsets, int toOffset)
{
    if (fromOffsets.isEmpty()) {
        log(QStringLiteral("Invalid source index set for move."));
        return;
    }
    const int source = *std::min_element(fromOffsets.begin(), fromOffsets.end());
    QList<FileTimeline> reordered = m_store.timelines();
    const int count = int(reordered.size());
    if (source < 0 || source >= count || toOffset < 0 || toOffset > count) {
        log(QStringLiteral("Invalid move indices: %1 to %2").arg(source).arg(toOffset));
        return;
    }
    const FileTimeline moved = reordered.takeAt(source);
    const int insertAt = std::min(source < toOffset ? toOffset - 1 : toOffset, int(reordered.size()));
    reordered.insert(insertAt, moved);

    m_worker->run([this, reordered] {
        renumberOnWorker(reordered);
        m_store.post([this, reordered] {
            // Apply the new order to the years as they are now: a rename that
            // finished meanwhile keeps its new name, a year deleted meanwhile
            // stays gone and one created meanwhile goes last.
            QList<FileTimeline> current = m_store.timelines();
            QList<FileTimeline> result;
            for (const FileTimeline &wanted : reordered) {
                const auto found = std::find_if(current.begin(), current.end(),
                                                [&](const FileTimeline &t) { return t.id == wanted.id; });
                if (found == current.end())
                    continue;
                result.append(*found);
                current.erase(found);
            }
            result.append(current);
            bool asWritten = result.size() == reordered.size();
            for (qsizetype i = 0; i < result.size(); ++i) {
                result[i].displayOrder = qint32(i);
                asWritten = asWritten && result[i].id == reordered[i].id;
            }
            m_store.setTimelines(result);
            if (!asWritten) {
                m_worker->run([this, result] { renumberOnWorker(result); });
            }
            log(QStringLiteral("Timelines reordered."));
        });
    });
}

void YearChanges::updateDisplayOrders()
{
    QList<FileTimeline> timelines = m_store.timelines();
    bool changed = false;
    for (qsizetype i = 0; i < timelines.size(); ++i) {
        if (timelines[i].displayOrder == qint32(i))
            continue;
        timelines[i].displayOrder = qint32(i);
        changed = true;
    }
    if (!changed)
        return;
    m_store.setTimelines(timelines);
    m_worker->run([this, timelines] { renumberOnWorker(timelines); });
    log(QStringLiteral("Display orders updated after operation."));
}

// A year change is made in three steps, so that a crash at any moment loses no
// card and shows none twice, and the same change run again completes it:
//   1. every card is written under its new date into its new file, beside its
//      old one (a card whose date stays keeps its file);
//   2. the metadata is written with the new year;
//   3. the old files are removed.
// Until step 2 the metadata names the old year, after it the new one; a load in
// between shows each card once, from the file of the year the metadata names,
// and removes the other (readCardsOfFolder). Before step 1, every card's new
// file is checked: when two cards would share one, or a new file would replace
// anything but the card itself, nothing is changed.
YearChanges::YearChange YearChanges::changeYearOnWorker(const FileTimeline &year, const QString &name, int newYear,
                                                        const WeekCalendar &calendar)
{
    YearChange change;
    const QString folder = m_worker->folderOf(year.id, year.path);
    const QString newYearText = QString::number(newYear);
    auto refuse = [&] {
        log(QStringLiteral("Year change for timeline '%1' to %2 not made; nothing was changed.")
                .arg(name, newYearText));
        return change;
    };
    const std::function<void(const QString &)> step = [this](const QString &path) {
        if (m_store.options().beforeYearChangeStep)
            m_store.options().beforeYearChangeStep(path);
    };

    QString error;
    const std::optional<QList<StoreFiles::Entry>> entries = StoreFiles::listDirectory(folder, &error);
    if (!entries) {
        warn(QStringLiteral("Error listing card files for timeline %1: %2").arg(name, error));
        return refuse();
    }
    YearMovePlan plan = planYearMoves(*entries, calendar, newYear, name);
    if (plan.undated)
        return refuse();
    if (const auto clash = findYearChangeClash(plan)) {
        const int week = plan.moves[clash->first].week;
        log(QStringLiteral("Cannot change year for timeline '%1' to %2: two cards would be in week %3 (%4).")
                .arg(name, newYearText, QString::number(week), clash->second));
        change.clashWeek = week;
        return refuse();
    }

    // Told before anything is written; undone when nothing is changed after all.
    FileSystemDataManager::CardFileChange told{
        FileSystemDataManager::CardFileChange::Kind::yearChanged, year, {}, {}, newYear, {}};
    for (qsizetype i = 0; i < plan.moves.size(); ++i) {
        if (plan.byTarget.value(plan.moves[i].target) == i)
            told.movedCards.append({plan.moves[i].card.id, plan.moves[i].target});
    }
    const std::function<void()> untell = m_store.tellCardFileChange(told);
    const auto refuseTold = [&] {
        if (untell)
            untell();
        return refuse();
    };

    // 1. The new files. What was written is undone when a later step fails.
    QList<qsizetype> written;
    if (!writeNewCardFiles(plan, folder, step, &written))
        return refuseTold();

    // 2. The new year.
    step(metadataPath(folder));
    if (!rewriteYearMetadata(year, std::nullopt, newYear, false)) {
        undoNewCardFiles(plan, written, folder);
        return refuseTold();
    }
    change.made = true;

    // 3. The old files; the change itself is made.
    removeOldCardFiles(plan, step);
    for (qsizetype i = 0; i < plan.moves.size(); ++i) {
        if (plan.byTarget.value(plan.moves[i].target) != i)
            continue;
        log(QStringLiteral("Updated year for card %1 in %2 to %3")
                .arg(uuidText(plan.moves[i].card.id), name, newYearText));
        change.moved.append(plan.moves[i].card);
    }
    change.allMoved = plan.unreadable.isEmpty();
    return change;
}