#include "CardLoads.h"

#include "FileSystemDataManager.h"
#include "StoreCoding.h"
#include "StoreFiles.h"
#include "StoreLaunchRead.h"
#include "StoreLog.h"
#include "StoreWorker.h"
#include "UuidText.h"
#include "YearChanges.h"
#include "YearFolder.h"

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <utility>

using StoreLog::log;
using StoreLog::warn;
using namespace YearFolder;

// A year's front card read ahead of the rest: the file it was read from, that
// file's stamp before the read, and the card.
struct FrontCardRead
{
    QString path;
    std::optional<StoreFiles::FileStamp> stamp;
    CardFileContent card;
    bool fromLaunch = false; // taken from the launch's read
};

// What a load does as it comes to a card file it has to read: the test hook,
// then whether a later load has superseded it (it then stops, reading no more).
struct CardReads
{
    const std::function<void(const QString &path)> &beforeRead;
    std::function<bool()> superseded;

    bool mayRead(const QString &path) const
    {
        if (beforeRead)
            beforeRead(path);
        return !superseded || !superseded();
    }
};

namespace {

bool isTemporarySuffix(QStringView suffix)
{
    if (suffix.size() != 6)
        return false;
    for (const QChar c : suffix) {
        if (!(c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))))
            return false;
    }
    return true;
}

// The temporary file that an atomic write of this store leaves behind when the
// program is killed before its rename: the name of a card file ("2024_7.week")
// or of the metadata file, then "." and six letters or digits. Nothing else
// of a year folder matches.
bool isUnfinishedSaveName(const QString &name)
{
    if (name.size() < 8 || name[name.size() - 7] != QLatin1Char('.') || !isTemporarySuffix(QStringView(name).right(6)))
        return false;
    const QString target = name.left(name.size() - 7);
    if (target == QLatin1String(FileSystemDataManager::timelineMetadataFile))
        return true;
    static const QRegularExpression cardName(QStringLiteral("^[0-9]+_[0-9]+\\.week$"));
    return cardName.match(target).hasMatch();
}

// The calendar year and week that a card file's name gives ("2024_23.week").
// Only the order in which a load reads the files comes from it: the name is
// never taken for the card's date or identity.
std::optional<std::pair<int, int>> weekOfFileName(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QStringView stem = QStringView(name).left(dot < 0 ? name.size() : dot);
    const qsizetype underscore = stem.indexOf(QLatin1Char('_'));
    if (underscore <= 0 || underscore > 4 || stem.size() - underscore - 1 < 1 || stem.size() - underscore - 1 > 2)
        return std::nullopt;
    for (qsizetype i = 0; i < stem.size(); ++i) {
        if (i != underscore && !stem[i].isDigit())
            return std::nullopt;
    }
    return std::pair<int, int>(stem.left(underscore).toInt(), stem.mid(underscore + 1).toInt());
}

// The card files of a folder listing, the files whose names give the latest
// weeks first: the order in which a load reads them.
QList<const StoreFiles::Entry *> cardFilesInReadOrder(const QList<const StoreFiles::Entry *> &files)
{
    QList<const StoreFiles::Entry *> readOrder = files;
    std::stable_sort(readOrder.begin(), readOrder.end(), [](const StoreFiles::Entry *a, const StoreFiles::Entry *b) {
        const std::optional<std::pair<int, int>> weekA = weekOfFileName(a->name);
        const std::optional<std::pair<int, int>> weekB = weekOfFileName(b->name);
        return weekA && (!weekB || *weekA > *weekB);
    });
    return readOrder;
}

// Removes the temporary files of atomic writes that were killed before their
// rename (nothing else), as the load lists a year folder.
void removeUnfinishedSaves(const QList<StoreFiles::Entry> &entries, const QString &yearName)
{
    for (const StoreFiles::Entry &entry : entries) {
        if (entry.isDirectory || !isUnfinishedSaveName(entry.name) || StoreFiles::isSymbolicLink(entry.path))
            continue;
        QString error;
        if (StoreFiles::removeFile(entry.path, &error))
            log(QStringLiteral("Removed unfinished save %1 in %2").arg(entry.name, yearName));
        else
            warn(QStringLiteral("Error removing unfinished save %1 in %2: %3").arg(entry.name, yearName, error));
    }
}

// The card of the file a load reads first, when it was read ahead (by the
// launch, or by the load's first part) and the file has not changed since.
std::optional<CardFileContent> frontCardReadAhead(const QString &path, const std::shared_ptr<StoreLaunchRead> &launch,
                                                  const FrontCardRead *readAhead)
{
    if (readAhead && readAhead->path == path && readAhead->stamp && StoreFiles::stampOf(path) == readAhead->stamp)
        return readAhead->card;
    if (launch)
        return launch->takeCard(path);
    return std::nullopt;
}

// The first part of a load that shows its front card alone: the card of the
// first file in read order that reads (taken from the launch when it has read
// it), and whether other card files follow it. Nothing when no file reads; the
// whole load then says why.
struct FrontPart
{
    FrontCardRead front;
    bool moreFiles = false;
};

std::optional<FrontPart> readFrontCardOf(const QString &folder, const std::shared_ptr<StoreLaunchRead> &launch,
                                         const CardReads &reads)
{
    const std::optional<QList<StoreFiles::Entry>> entries = StoreFiles::listDirectory(folder, nullptr);
    if (!entries)
        return std::nullopt;
    const QList<const StoreFiles::Entry *> readOrder = cardFilesInReadOrder(cardFilesOf(*entries));
    for (qsizetype i = 0; i < readOrder.size(); ++i) {
        const QString &path = readOrder[i]->path;
        FrontCardRead front{path, StoreFiles::stampOf(path), {}, false};
        std::optional<CardFileContent> card;
        if (i == 0 && launch) {
            card = launch->takeCard(path);
            front.fromLaunch = card.has_value();
        }
        if (!card) {
            if (!reads.mayRead(path))
                return std::nullopt;
            card = StoreCoding::readCardFile(path);
        }
        if (!card)
            continue;
        front.card = std::move(*card);
        return FrontPart{std::move(front), i + 1 < readOrder.size()};
    }
    return std::nullopt;
}

// Reads every card file of a year folder (worker side of the card load). The
// files whose names give the latest weeks are read first, and the cards read so
// far go to publishFirst after the first card, after four, after sixteen and so
// on, while more remain to be read; each such list is sorted like the whole.
// The whole list is built in listing order and sorted newest first, so cards
// with equal timestamps keep the listing order. The front card, when the
// launch or the load's first part (readFrontCardOf) has read it already and
// its file is unchanged since, is taken from there.
//
// A year change cut short can leave one card in two files (its old date and
// its new one). Only one of them is shown, the one of the year the metadata
// names (or, when neither is, the older file), and the other is removed.
//
// A load that a later one supersedes stops before its next file (`reads`):
// it then publishes nothing more, removes nothing, and gives back no cards.
struct FolderRead
{
    QList<CardFileContent> cards;
    qsizetype readCount = 0;
    bool stopped = false;
};

FolderRead readCardsOfFolder(const FileTimeline &timeline, const QString &folder, const WeekCalendar &calendar,
                             const std::function<void(const QList<CardFileContent> &)> &publishFirst,
                             const std::shared_ptr<StoreLaunchRead> &launch, const FrontCardRead *readAhead,
                             const CardReads &reads)
{
    QString error;
    const std::optional<QList<StoreFiles::Entry>> entries = StoreFiles::listDirectory(folder, &error);
    if (!entries) {
        warn(QStringLiteral("Error listing card files for timeline %1: %2").arg(timeline.name, error));
        return {};
    }
    removeUnfinishedSaves(*entries, timeline.name);
    const QList<const StoreFiles::Entry *> files = cardFilesOf(*entries);
    const QList<const StoreFiles::Entry *> readOrder = cardFilesInReadOrder(files);

    // The cards by their file's place in the listing.
    QHash<const StoreFiles::Entry *, qsizetype> listingIndex;
    for (qsizetype i = 0; i < files.size(); ++i)
        listingIndex.insert(files[i], i);
    QList<std::optional<CardFileContent>> read(files.size());

    std::optional<int> folderYear;
    auto yearOfFolder = [&] {
        if (!folderYear) {
            const std::optional<FileSystemDataManager::TimelineMetadata> metadata =
                StoreCoding::readMetadataFile(metadataPath(folder));
            folderYear = metadata && metadata->year ? *metadata->year : timeline.year;
        }
        return *folderYear;
    };
    // Listing indices of the files that hold a year change's second copy of a card.
    auto yearChangeCopies = [&] {
        QHash<QUuid, QList<qsizetype>> byId;
        for (qsizetype i = 0; i < read.size(); ++i) {
            if (read[i])
                byId[read[i]->id].append(i);
        }
        QSet<qsizetype> copies;
        for (const QList<qsizetype> &group : std::as_const(byId)) {
            if (group.size() < 2)
                continue;
            const auto preferred = [&](qsizetype a, qsizetype b) {
                const bool aInYear = calendar.yearForWeekOfYear(read[a]->timestamp) == yearOfFolder();
                const bool bInYear = calendar.yearForWeekOfYear(read[b]->timestamp) == yearOfFolder();
                if (aInYear != bInYear)
                    return aInYear;
                return QFileInfo(files[a]->path).lastModified() < QFileInfo(files[b]->path).lastModified();
            };
            QList<qsizetype> kept;
            for (const qsizetype i : group) {
                const auto same = std::find_if(kept.begin(), kept.end(), [&](qsizetype k) {
                    return YearChanges::isYearChangeCopy(*read[k], *read[i], calendar);
                });
                if (same == kept.end()) {
                    kept.append(i);
                } else if (preferred(i, *same)) {
                    copies.insert(*same);
                    *same = i;
                } else {
                    copies.insert(i);
                }
            }
        }
        return copies;
    };
    auto cardsRead = [&](const QSet<qsizetype> &copies) {
        QList<CardFileContent> cards;
        for (qsizetype i = 0; i < read.size(); ++i) {
            if (read[i] && !copies.contains(i))
                cards.append(*read[i]);
        }
        sortNewestFirst(cards);
        return cards;
    };

    qsizetype readCount = 0;
    qsizetype nextPublication = 1;
    for (qsizetype i = 0; i < readOrder.size(); ++i) {
        const StoreFiles::Entry *entry = readOrder[i];
        std::optional<CardFileContent> card;
        if (i == 0)
            card = frontCardReadAhead(entry->path, launch, readAhead);
        if (!card) {
            if (!reads.mayRead(entry->path))
                return FolderRead{{}, readCount, true};
            card = StoreCoding::readCardFile(entry->path, &error);
        }
        if (!card) {
            warn(QStringLiteral("Error decoding card file %1 in %2: %3").arg(entry->name, timeline.name, error));
            continue;
        }
        read[listingIndex.value(entry)] = std::move(card);
        if (++readCount == nextPublication && i + 1 < readOrder.size()) {
            publishFirst(cardsRead(yearChangeCopies()));
            nextPublication *= 4;
        }
    }
    const QSet<qsizetype> copies = yearChangeCopies();
    for (const qsizetype i : copies) {
        if (StoreFiles::removeFile(files[i]->path, &error))
            log(QStringLiteral("Removed %1 in %2: a copy of card %3 left by an interrupted year change")
                    .arg(files[i]->name, timeline.name, uuidText(read[i]->id)));
        else
            warn(QStringLiteral("Error removing %1 in %2, a copy of card %3 left by an interrupted year change: %4")
                     .arg(files[i]->name, timeline.name, uuidText(read[i]->id), error));
    }
    return FolderRead{cardsRead(copies), readCount, false};
}

} // namespace

CardLoads::CardLoads(FileSystemDataManager &store) : m_store(store), m_worker(store.worker())
{
}

std::optional<QString> CardLoads::frontCardFileOf(const QString &folder)
{
    const QList<StoreFiles::Entry> entries =
        StoreFiles::listDirectory(folder, nullptr).value_or(QList<StoreFiles::Entry>{});
    const QList<const StoreFiles::Entry *> readOrder = cardFilesInReadOrder(cardFilesOf(entries));
    if (readOrder.isEmpty())
        return std::nullopt;
    return readOrder.constFirst()->path;
}

void CardLoads::setFrontCardFirst(bool frontCardFirst)
{
    m_frontCardFirst = frontCardFirst;
    // No view asks for the rest any more: it is read now.
    if (!frontCardFirst && m_heldLoad)
        frontCardShown(m_heldLoad->front->card.id);
}

void CardLoads::frontCardShown(const QUuid &cardId)
{
    if (!m_heldLoad || m_heldLoad->front->card.id != cardId)
        return;
    const std::optional<HeldLoad> held = std::exchange(m_heldLoad, std::nullopt);
    if (held->generation != m_cardLoadGeneration)
        return;
    m_worker->run([this, held = *held, calendar = m_store.sharedCalendar()] {
        readYearOnWorker(held.year, held.generation, calendar, nullptr, held.front.get());
    });
}

void CardLoads::loadCards(const std::optional<FileTimeline> &timeline)
{
    const quint64 generation = ++m_cardLoadGeneration;
    // Every load before this one is of no use any more (its cards would never
    // be shown): it stops before the next file it would read (isSuperseded),
    // so that this one's files are read at once. Other file work is never dropped.
    // A load whose rest was still to be asked for gives way to this one.
    const std::optional<HeldLoad> held = std::exchange(m_heldLoad, std::nullopt);
    if (!timeline) {
        m_store.post([this, generation, heldGeneration = held ? held->generation : 0] {
            // A load asked for after the clear wins over it.
            if (generation != m_cardLoadGeneration)
                return;
            m_store.setSelectedTimelineCards({});
            m_store.setIdOfCurrentlyLoadedCards(std::nullopt);
            m_store.setIsLoadingMoreCards(false);
            // The load it ended will not read on.
            if (heldGeneration != 0)
                loadEnded(heldGeneration);
        });
        return;
    }
    const FileTimeline year = *timeline;
    // Only a switch to another year shows its front card alone: a reload of
    // the year on show keeps the card in front where it is. So does the first
    // load of the launch when the launch has read its front card.
    const std::optional<QUuid> shown = m_store.idOfCurrentlyLoadedCards();
    const bool isSwitch = shown && *shown != year.id;
    const bool frontFirst = m_frontCardFirst;
    m_store.setIdOfCurrentlyLoadedCards(year.id);
    m_latestYearLoadGeneration = generation;
    log(QStringLiteral("Loading cards for timeline: ") + year.name);
    m_store.setIsLoadingCards(true);
    // Cards shown so far belong to another load until this one shows its own.
    m_store.setIsLoadingMoreCards(false);
    // Only the first load may take a card the launch read ahead.
    std::shared_ptr<StoreLaunchRead> launch = m_store.takeLaunchRead();
    const std::shared_ptr<WeekCalendar> calendar = m_store.sharedCalendar();
    m_worker->run([this, year, generation, launch, calendar, frontFirst, isSwitch] {
        if (!frontFirst || (!isSwitch && !launch) || isSuperseded(generation)) {
            readYearOnWorker(year, generation, calendar, launch, nullptr);
            return;
        }
        std::optional<FrontPart> first =
            readFrontCardOf(m_worker->folderOf(year.id, year.path), launch, cardReads(generation));
        if (!first || !first->moreFiles || (!isSwitch && !first->front.fromLaunch)) {
            readYearOnWorker(year, generation, calendar, launch, first ? &first->front : nullptr);
            return;
        }
        // The front card alone; the rest once the view asks (frontCardShown).
        // The worker goes on meanwhile: a save or delete of this year queued
        // now is written at once, and the rest is read after it.
        auto front = std::make_shared<const FrontCardRead>(std::move(first->front));
        m_store.post([this, year, generation, front] {
            if (generation != m_cardLoadGeneration) {
                loadEnded(generation);
                return;
            }
            // Held before the list is out: the view may report the card shown at once.
            m_heldLoad = HeldLoad{generation, year, front};
            m_store.setSelectedTimelineCards({front->card});
            m_store.setIsLoadingMoreCards(true);
        });
    });
}

void CardLoads::readYearOnWorker(const FileTimeline &year, quint64 generation,
                                 const std::shared_ptr<WeekCalendar> &calendar,
                                 const std::shared_ptr<StoreLaunchRead> &launch, const FrontCardRead *readAhead)
{
    // The newest cards are shown while the rest are read, by the latest load
    // only. A save or delete issued meanwhile runs on the worker after this
    // read and comes back after its whole list, so no list undoes it.
    auto publishFirst = [this, generation](const QList<CardFileContent> &first) {
        m_store.post([this, generation, first] {
            if (generation != m_cardLoadGeneration)
                return;
            m_store.setSelectedTimelineCards(first);
            m_store.setIsLoadingMoreCards(true);
        });
    };
    FolderRead read = readCardsOfFolder(year, m_worker->folderOf(year.id, year.path), *calendar, publishFirst, launch,
                                        readAhead, cardReads(generation));
    // A load stopped by a later one counts the cards it read before it stopped.
    const qsizetype count = read.stopped ? read.readCount : read.cards.size();
    m_store.post([this, year, generation, cards = std::move(read.cards), count, stopped = read.stopped] {
        // A later load or a clear has taken over: drop the list. The loading
        // flags stay up while a later load of a year is still running.
        if (!stopped && generation == m_cardLoadGeneration && m_store.idOfCurrentlyLoadedCards() == year.id)
            m_store.setSelectedTimelineCards(cards);
        loadEnded(generation);
        log(QStringLiteral("Loaded %1 cards for %2.").arg(QString::number(count), year.name));
    });
}

bool CardLoads::isSuperseded(quint64 generation) const
{
    return m_cardLoadGeneration.load(std::memory_order_relaxed) != generation;
}

CardReads CardLoads::cardReads(quint64 generation) const
{
    return CardReads{m_store.options().beforeCardRead, [this, generation] { return isSuperseded(generation); }};
}

void CardLoads::loadEnded(quint64 generation)
{
    // Only the latest load of a year lowers the flags: a later one still
    // running keeps them up.
    if (generation != m_latestYearLoadGeneration)
        return;
    // Done first: the newest cards on show never count as a year still
    // loading, which would take the cards off screen.
    m_store.setIsLoadingCards(false);
    m_store.setIsLoadingMoreCards(false);
}
