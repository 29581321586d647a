#include "FileSystemDataManager.h"

#include "LetGoOnPool.h"
#include "StoreCoding.h"
#include "StoreFiles.h"
#include "StoreLaunchRead.h"
#include "StoreLog.h"
#include "StoreWorker.h"
#include "YearFolder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

using StoreLog::idText;
using StoreLog::log;
using StoreLog::warn;
using namespace YearFolder;

namespace {

// The code points of a text; a lone surrogate comes out as itself.
QList<char32_t> codePoints(const QString &text)
{
    QList<char32_t> result;
    result.reserve(text.size());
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

QString defaultRootDirectory()
{
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty())
        documents = QDir::tempPath();
    return QDir::cleanPath(documents + QStringLiteral("/Plenwick"));
}

void sortByDisplayOrder(QList<FileTimeline> &timelines)
{
    std::stable_sort(timelines.begin(), timelines.end(),
                     [](const FileTimeline &a, const FileTimeline &b) { return a.displayOrder < b.displayOrder; });
}

SupportedLanguage languageOf(const std::optional<QString> &code)
{
    return code ? SupportedLanguages::fromRawValue(*code).value_or(SupportedLanguage::English)
                : SupportedLanguage::English;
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
        StoreCoding::ReadFailure failure = StoreCoding::ReadFailure::notACard;
        std::optional<CardFileContent> card = StoreCoding::readCardFile(path, &error, &failure);
        if (!card && !failed && failure == StoreCoding::ReadFailure::unreadable) {
            failed = true;
            unreadable = error.isEmpty() ? QStringLiteral("a card file cannot be read") : error;
        }
        return card;
    };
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
        if (entry->name == fileName || entry->isDirectory)
            continue;
        std::optional<CardFileContent> card = read(entry->path);
        if (card && card->id == id)
            return {Outcome::read, std::move(card), {}};
    }
    if (failed)
        return {Outcome::unreadable, std::nullopt, unreadable};
    return {Outcome::absent, std::nullopt, {}};
}

// The date a year change gives a card: the same week, weekday and time of day
// in the week-based year `year` (parts of a second dropped).
std::optional<QDateTime> dateInYear(const WeekCalendar &calendar, const QDateTime &timestamp, int year)
{
    const WeekCalendar::Components c = calendar.components(timestamp);
    return calendar.date(year, c.weekOfYear, c.weekday, c.hour, c.minute, c.second);
}

// Whether two cards are the two files of one card that a year change left when
// it was cut short: the same card with the same notes and picture, one of them
// dated as the year change dates the other.
bool isYearChangeCopy(const CardFileContent &a, const CardFileContent &b, const WeekCalendar &calendar)
{
    if (a.id != b.id || a.timestamp == b.timestamp || a.notes != b.notes || a.imageData != b.imageData)
        return false;
    return dateInYear(calendar, a.timestamp, calendar.yearForWeekOfYear(b.timestamp)) == b.timestamp
        || dateInYear(calendar, b.timestamp, calendar.yearForWeekOfYear(a.timestamp)) == a.timestamp;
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
                    return isYearChangeCopy(*read[k], *read[i], calendar);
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
                    .arg(files[i]->name, timeline.name, idText(read[i]->id)));
        else
            warn(QStringLiteral("Error removing %1 in %2, a copy of card %3 left by an interrupted year change: %4")
                    .arg(files[i]->name, timeline.name, idText(read[i]->id), error));
    }
    return FolderRead{cardsRead(copies), readCount, false};
}

// What can still be read from a metadata file that fails to decode (cut
// short, or with a value out of range): nothing without its id; otherwise the
// id, and each of the other values that is whole in the text, the rest left
// out.
std::optional<FileSystemDataManager::TimelineMetadata> salvageMetadata(const QByteArray &bytes)
{
    const QString text = QString::fromUtf8(bytes);
    static const QRegularExpression idPattern(QStringLiteral(
        R"re("id"\s*:\s*"([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})")re"));
    const QRegularExpressionMatch id = idPattern.match(text);
    if (!id.hasMatch())
        return std::nullopt;
    const std::optional<QUuid> uuid = StoreCoding::parseUuid(id.captured(1).toStdString());
    if (!uuid)
        return std::nullopt;
    FileSystemDataManager::TimelineMetadata metadata{*uuid, -1, std::nullopt, std::nullopt};
    // A number counts only when something after it shows that it is whole.
    const auto number = [&text](const QString &key) -> std::optional<qint32> {
        const QRegularExpression pattern(QStringLiteral(R"re("%1"\s*:\s*(-?[0-9]{1,10})(?=\s*[,}]))re").arg(key));
        const QRegularExpressionMatch match = pattern.match(text);
        if (!match.hasMatch())
            return std::nullopt;
        const qint64 value = match.captured(1).toLongLong();
        if (value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())
            return std::nullopt;
        return qint32(value);
    };
    if (const std::optional<qint32> order = number(QStringLiteral("displayOrder")))
        metadata.displayOrder = *order;
    if (const std::optional<qint32> year = number(QStringLiteral("year")))
        metadata.year = *year;
    static const QRegularExpression languagePattern(QStringLiteral(R"re("language"\s*:\s*"([a-z]{2})")re"));
    const QRegularExpressionMatch language = languagePattern.match(text);
    if (language.hasMatch())
        metadata.language = language.captured(1);
    return metadata;
}

// Keeps a year's metadata file that could not be read under a second name
// beside it (".timeline_metadata.json.damaged", then ".damaged.2", ...), so
// that writing the repaired file leaves its bytes as they were. A name that
// already holds this very file (a launch cut short after keeping it) will do.
std::optional<QString> keepDamagedMetadata(const QString &folder, QString *error)
{
    const QString source = metadataPath(folder);
    const std::optional<StoreFiles::FileStamp> sourceStamp = StoreFiles::stampOf(source);
    const QString base = source + QLatin1String(FileSystemDataManager::damagedMetadataSuffix);
    for (int n = 1; n <= 100; ++n) {
        const QString target = n == 1 ? base : base + QLatin1Char('.') + QString::number(n);
        const std::optional<StoreFiles::FileStamp> targetStamp = StoreFiles::stampOf(target);
        if (sourceStamp && targetStamp && targetStamp->device == sourceStamp->device
            && targetStamp->inode == sourceStamp->inode)
            return target;
        if (StoreFiles::exists(target))
            continue;
        if (!StoreFiles::link(source, target, error))
            return std::nullopt;
        QString syncError;
        if (!StoreFiles::syncFolder(folder, &syncError))
            warn(QStringLiteral("Error syncing folder %1: %2").arg(folder, syncError));
        return target;
    }
    if (error)
        *error = QStringLiteral("no free name for a copy");
    return std::nullopt;
}

// The order file of a reorder: the years' ids, first position first.
QByteArray encodeTimelineOrder(const QList<FileTimeline> &inOrder)
{
    QJsonArray ids;
    for (const FileTimeline &year : inOrder)
        ids.append(StoreCoding::uuidText(year.id));
    return QJsonDocument(QJsonObject{{QStringLiteral("order"), ids}}).toJson();
}

std::optional<QList<QUuid>> readTimelineOrder(const QString &path, QString *error)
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

// Removes the folders that a year's creation left under their temporary name
// when it was cut short, as the launch lists the storage folder.
void removeUnfinishedYearFolders(const QString &root, const QStringList &hiddenNames)
{
    for (const QString &name : hiddenNames) {
        if (!name.startsWith(QLatin1String(FileSystemDataManager::newTimelineFolderPrefix)))
            continue;
        const QString path = childPath(root, name);
        QString error;
        if (StoreFiles::isSymbolicLink(path) ? StoreFiles::removeFile(path, &error)
                                             : StoreFiles::removeFolderOfFiles(path, &error))
            log(QStringLiteral("Removed unfinished timeline folder %1").arg(name));
        else
            warn(QStringLiteral("Error removing unfinished timeline folder %1: %2").arg(name, error));
    }
}

// One year as read from its folder by the launch's listing: its metadata read,
// and what is to be written back when it is missing, unreadable or incomplete.
struct ReadYear
{
    std::pair<FileTimeline, QDateTime> pair;
    std::optional<FileSystemDataManager::TimelineMetadata> repair;
    QString errorLine;
    bool damaged = false; // the file is there but cannot be read: kept beside the repair
};

ReadYear readYearFolder(const StoreFiles::Entry &entry, int currentYear)
{
    using TimelineMetadata = FileSystemDataManager::TimelineMetadata;
    const QString metaPath = metadataPath(entry.path);
    const auto fresh = [currentYear] {
        return TimelineMetadata{QUuid::createUuid(), -1, currentYear, QStringLiteral("en")};
    };
    ReadYear result;
    QString error;
    TimelineMetadata metadata;
    int year = currentYear;
    SupportedLanguage language = SupportedLanguage::English;
    bool missing = false;
    const std::optional<TimelineMetadata> read = StoreCoding::readMetadataFileIfPresent(metaPath, &missing, &error);
    if (missing) {
        metadata = fresh();
        result.repair = metadata;
    } else if (read) {
        metadata = *read;
        year = metadata.year.value_or(currentYear);
        language = languageOf(metadata.language);
        if (!metadata.language)
            result.repair = TimelineMetadata{metadata.id, metadata.displayOrder, year, QStringLiteral("en")};
        else if (!metadata.year)
            result.repair = TimelineMetadata{metadata.id, metadata.displayOrder, currentYear,
                                             SupportedLanguages::rawValue(language)};
    } else {
        // The year keeps its id (and with it the link to a shared copy)
        // when the id can still be read; the rest is repaired.
        const std::optional<QByteArray> bytes = StoreFiles::readSmallFile(metaPath, StoreCoding::maxMetadataFileSize);
        const std::optional<TimelineMetadata> salvaged = bytes ? salvageMetadata(*bytes) : std::nullopt;
        if (salvaged) {
            result.errorLine = QStringLiteral("Error reading metadata for %1: %2. Keeping its id %3.")
                                   .arg(entry.name, error, idText(salvaged->id));
            year = salvaged->year.value_or(currentYear);
            language = languageOf(salvaged->language);
            metadata = {salvaged->id, salvaged->displayOrder, year, SupportedLanguages::rawValue(language)};
        } else {
            result.errorLine = QStringLiteral("Error reading metadata for %1: %2. Will generate new with current year.")
                                   .arg(entry.name, error);
            metadata = fresh();
        }
        result.repair = metadata;
        result.damaged = true;
    }
    result.pair = {FileTimeline{metadata.id, entry.name, entry.path, year, language, {}, metadata.displayOrder},
                   entry.creationDate};
    return result;
}

// Each year's files are its own, so many years are read by a few threads at
// once (the launch waits for them); in listing order. The error lines and the
// writes follow afterwards, one after the other, as for a listing read by one
// thread alone.
QList<ReadYear> readYearFolders(const QList<StoreFiles::Entry> &folders, int currentYear,
                                const std::function<void(const FileTimeline &)> &yearRead)
{
    QList<ReadYear> read(folders.size());
    constexpr qsizetype yearsPerThread = 256;
    const int threads =
        int(std::clamp<qsizetype>(folders.size() / yearsPerThread, 1, std::clamp(QThread::idealThreadCount(), 1, 4)));
    std::atomic<qsizetype> next = 0;
    const auto readYears = [&] {
        for (qsizetype i = next++; i < folders.size(); i = next++) {
            read[i] = readYearFolder(folders[i], currentYear);
            if (yearRead)
                yearRead(read[i].pair.first);
        }
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t)
        helpers.emplace_back(readYears);
    readYears();
    for (std::thread &helper : helpers)
        helper.join();
    return read;
}

// Gives the years the positions that a reorder cut short left in its order
// file (to be written with their repairs); a file that cannot be read is
// discarded with a line.
void completeCutShortReorder(const QString &orderFile, QList<ReadYear> &read)
{
    QString error;
    const std::optional<QList<QUuid>> order = readTimelineOrder(orderFile, &error);
    if (!order) {
        warn(QStringLiteral("Error reading %1: %2. The reordering it holds is discarded.").arg(orderFile, error));
        return;
    }
    QHash<QUuid, qint32> positions;
    for (qsizetype i = 0; i < order->size(); ++i)
        positions.insert(order->at(i), qint32(i));
    for (ReadYear &year : read) {
        FileTimeline &timeline = year.pair.first;
        const auto position = positions.constFind(timeline.id);
        if (position == positions.cend() || *position == timeline.displayOrder)
            continue;
        timeline.displayOrder = *position;
        if (!year.repair)
            year.repair = FileSystemDataManager::TimelineMetadata{timeline.id, 0, timeline.year,
                                                                  SupportedLanguages::rawValue(timeline.language)};
        year.repair->displayOrder = *position;
    }
    log(QStringLiteral("Completing the reordering of timelines that was cut short."));
}

// In listing order: logs each year's error line, keeps its unreadable metadata
// beside it and writes its repair. Metadata that could not be kept is never
// replaced (its folder goes to `leftAsTheyAre`): this run goes on with the
// repair in memory.
QList<std::pair<FileTimeline, QDateTime>> repairYears(const QList<StoreFiles::Entry> &folders, QList<ReadYear> &read,
                                                      QSet<QString> *leftAsTheyAre)
{
    QString error;
    QList<std::pair<FileTimeline, QDateTime>> pairs;
    pairs.reserve(read.size());
    for (qsizetype i = 0; i < read.size(); ++i) {
        if (!read[i].errorLine.isEmpty())
            warn(read[i].errorLine);
        bool mayRepair = true;
        if (read[i].damaged) {
            if (const std::optional<QString> kept = keepDamagedMetadata(folders[i].path, &error)) {
                log(QStringLiteral("Kept the unreadable metadata of %1 as %2").arg(folders[i].name, *kept));
            } else {
                warn(QStringLiteral("Error keeping the unreadable metadata of %1: %2. It is left as it is.")
                        .arg(folders[i].name, error));
                mayRepair = false;
                leftAsTheyAre->insert(folders[i].path);
            }
        }
        if (read[i].repair && mayRepair)
            writeMetadataLogged(*read[i].repair, folders[i].path);
        pairs.append(std::move(read[i].pair));
    }
    return pairs;
}

// The years in display order (years of equal position by their folders'
// creation dates), numbered from 0; a year whose position changes has it
// written, unless its metadata is left as it is.
QList<FileTimeline> inDisplayOrder(QList<std::pair<FileTimeline, QDateTime>> pairs,
                                   const QSet<QString> &leftAsTheyAre)
{
    QHash<qint32, int> yearsAtPosition;
    yearsAtPosition.reserve(pairs.size());
    for (const auto &pair : std::as_const(pairs))
        ++yearsAtPosition[pair.first.displayOrder];
    for (auto &pair : pairs) {
        if (yearsAtPosition.value(pair.first.displayOrder) > 1)
            pair.second = StoreFiles::creationDate(pair.first.path);
    }
    std::stable_sort(pairs.begin(), pairs.end(), &FileSystemDataManager::areTimelinesInLoadOrder);
    QList<FileTimeline> timelines;
    timelines.reserve(pairs.size());
    for (qsizetype i = 0; i < pairs.size(); ++i) {
        FileTimeline timeline = std::move(pairs[i].first);
        if (timeline.displayOrder != qint32(i)) {
            timeline.displayOrder = qint32(i);
            if (!leftAsTheyAre.contains(timeline.path))
                writeMetadataLogged({timeline.id, timeline.displayOrder, timeline.year,
                                     SupportedLanguages::rawValue(timeline.language)},
                                    timeline.path);
        }
        timelines.append(std::move(timeline));
    }
    return timelines;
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
      m_worker(std::make_unique<StoreWorker>())
{
    m_rootDirectoryURL = rootDirectoryFor(m_options.rootDirectory);
    // What the launch read ahead is used only for this folder.
    if (m_options.launchRead && m_options.launchRead->rootDirectory() == m_rootDirectoryURL)
        m_launchRead = m_options.launchRead;
    m_options.launchRead.reset();
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(m_rootDirectoryURL.toStdString()), error);
    if (error)
        warn(QStringLiteral("Error creating app storage directory: ") + QString::fromStdString(error.message()));
    else
        log(QStringLiteral("Using app storage directory: ") + m_rootDirectoryURL);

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
    return requested.isEmpty() ? defaultRootDirectory() : QDir::cleanPath(QDir(requested).absolutePath());
}

std::optional<QString> FileSystemDataManager::frontCardFileOf(const QString &folder)
{
    const QList<StoreFiles::Entry> entries =
        StoreFiles::listDirectory(folder, nullptr).value_or(QList<StoreFiles::Entry>{});
    const QList<const StoreFiles::Entry *> readOrder = cardFilesInReadOrder(cardFilesOf(entries));
    if (readOrder.isEmpty())
        return std::nullopt;
    return readOrder.constFirst()->path;
}

void FileSystemDataManager::post(std::function<void()> fn)
{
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
    const qint32 orderA = a.first.displayOrder;
    const qint32 orderB = b.first.displayOrder;
    if (orderA == orderB) {
        // An unknown creation date stands for the distant past.
        if (!a.second.isValid())
            return b.second.isValid();
        return b.second.isValid() && a.second < b.second;
    }
    if (orderA == -1)
        return false;
    if (orderB == -1)
        return true;
    return orderA < orderB;
}

QList<FileTimeline> FileSystemDataManager::readTimelines(const QString &root, const WeekCalendar &calendar)
{
    return readTimelines(root, [&calendar] { return calendar.currentYear(); });
}

QList<FileTimeline> FileSystemDataManager::readTimelines(const QString &root, const std::function<int()> &currentYearOf,
                                                         const std::function<void(const FileTimeline &)> &yearRead)
{
    QString error;
    // The year folders alone, without their creation dates: those only order
    // years of equal position, and are looked up for them below.
    // The same read finds what a creation or a reorder cut short left behind
    // (hidden entries of the store's own).
    QStringList leftBehind;
    const std::optional<QList<StoreFiles::Entry>> entries =
        StoreFiles::listVisibleFolders(root, &error, ".timeline_", &leftBehind);
    if (!entries) {
        warn(QStringLiteral("Error loading timelines from %1: %2").arg(root, error));
        return {};
    }
    // Asked once for the whole listing: a storage folder may hold thousands of years.
    const int currentYear = currentYearOf();
    const QList<StoreFiles::Entry> &folders = *entries;
    QList<ReadYear> read = readYearFolders(folders, currentYear, yearRead);
    removeUnfinishedYearFolders(root, leftBehind);
    // A reorder cut short: its order is completed before anything is sorted.
    const QString orderFile = childPath(root, QLatin1String(timelineOrderFile));
    const bool orderLeft = leftBehind.contains(QLatin1String(timelineOrderFile));
    if (orderLeft)
        completeCutShortReorder(orderFile, read);
    QSet<QString> leftAsTheyAre; // unreadable metadata that could not be kept
    QList<FileTimeline> timelines = inDisplayOrder(repairYears(folders, read, &leftAsTheyAre), leftAsTheyAre);
    if (orderLeft) {
        if (!StoreFiles::removeFile(orderFile, &error))
            warn(QStringLiteral("Error removing %1: %2").arg(orderFile, error));
        else if (!StoreFiles::syncFolder(root, &error))
            warn(QStringLiteral("Error syncing folder %1: %2").arg(root, error));
    }
    return timelines;
}

void FileSystemDataManager::loadTimelinesFromDisk(std::function<void()> completion)
{
    log(QStringLiteral("loadTimelinesFromDisk: Loading timelines from: ") + m_rootDirectoryURL);
    setIsLoadingTimelines(true);
    const QString root = m_rootDirectoryURL;
    const std::shared_ptr<WeekCalendar> calendar = m_calendar;
    // The first listing may have been made at launch already.
    const std::shared_ptr<StoreLaunchRead> launch = m_launchRead;
    m_worker->run([this, root, calendar, launch, completion = std::move(completion)] {
        std::optional<QList<FileTimeline>> listed = launch ? launch->takeTimelines() : std::nullopt;
        const QList<FileTimeline> timelines = listed ? *listed : readTimelines(root, *calendar);
        post([this, timelines, completion] {
            setTimelines(timelines);
            setIsLoadingTimelines(false);
            log(QStringLiteral("Loaded %1 timelines.").arg(m_timelines.size()));
            if (completion)
                completion();
        });
        m_timelinesListed.release();
    });
}

void FileSystemDataManager::createDefaultTimelineIfNeeded()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this] { createDefaultTimelineIfNeeded(); }, Qt::QueuedConnection);
        return;
    }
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
    return writeMetadata(metadata, folderPath);
}

bool FileSystemDataManager::writeMetadata(const TimelineMetadata &metadata, const QString &folderPath)
{
    return writeMetadataLogged(metadata, folderPath);
}

// The caller copied the year on the main thread, but the published list lags
// behind the worker: a year change or a reorder queued earlier may already have
// written a new year or position. So the value not being changed here comes
// from the file as it stands, and a file that names another year (a folder
// name taken over by a new year after a delete) is never replaced.
bool FileSystemDataManager::rewriteYearMetadata(const FileTimeline &year, std::optional<qint32> newOrder,
                                                std::optional<int> newYear, bool onlyIfOrderDiffers)
{
    const QString folder = m_worker->folderOf(year.id, year.path);
    TimelineMetadata metadata{year.id, year.displayOrder, year.year, SupportedLanguages::rawValue(year.language)};
    if (const std::optional<TimelineMetadata> onDisk = StoreCoding::readMetadataFile(metadataPath(folder))) {
        if (onDisk->id != year.id) {
            warn(QStringLiteral(
                    "Error saving metadata to %1: the file belongs to another timeline (%2) and is left untouched")
                    .arg(metadataPath(folder), idText(onDisk->id)));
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
    return writeMetadata(metadata, folder);
}

void FileSystemDataManager::beforeYearsStep(const QString &path) const
{
    if (m_options.beforeYearsStep)
        m_options.beforeYearsStep(path);
}

// A year's position lives in its own metadata file, so a new order is written
// into several files. When more than one is to change, the order is first
// written whole into one file of the storage folder, and removed once every
// year's file holds it: a launch after a crash in between finds it and
// completes the order, so the years come back in the old order or the new one,
// never in a mix of both.
void FileSystemDataManager::renumberOnWorker(const QList<FileTimeline> &inOrder)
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
    const QString orderFile = childPath(m_rootDirectoryURL, QLatin1String(timelineOrderFile));
    QString error;
    bool ordered = false;
    if (writes > 1) {
        beforeYearsStep(orderFile);
        ordered = StoreFiles::writeAtomically(orderFile, encodeTimelineOrder(inOrder), &error);
        if (!ordered)
            warn(QStringLiteral("Error saving the new order of timelines to %1: %2").arg(orderFile, error));
    }
    for (qsizetype i = 0; i < inOrder.size(); ++i) {
        if (!toWrite[i])
            continue;
        beforeYearsStep(metadataPath(m_worker->folderOf(inOrder[i].id, inOrder[i].path)));
        rewriteYearMetadata(inOrder[i], qint32(i), std::nullopt, true);
    }
    if (ordered) {
        // Removed even when a write failed: a later reorder or renumbering
        // writes the files on its own, and a stale order must never undo it.
        beforeYearsStep(orderFile);
        if (!StoreFiles::removeFile(orderFile, &error))
            warn(QStringLiteral("Error removing %1: %2").arg(orderFile, error));
        else if (!StoreFiles::syncFolder(m_rootDirectoryURL, &error))
            warn(QStringLiteral("Error syncing folder %1: %2").arg(m_rootDirectoryURL, error));
    }
}

// A year folder made whole or not at all: it is made under a hidden temporary
// name in the storage folder, its metadata written into it, and then it is
// renamed to the first of nameFor(0), nameFor(1), ... that is free (an empty
// name: no more to try). A crash before the rename leaves only the hidden
// folder, which the next launch removes; never a year without its metadata,
// which a launch would give a new id. Taken: every name tried is taken.
FileSystemDataManager::FolderMade
FileSystemDataManager::makeYearFolderOnWorker(const TimelineMetadata &metadata,
                                              const std::function<QString(int)> &nameFor, QString *name, QString *error)
{
    const QString root = m_rootDirectoryURL;
    const QString firstTarget = childPath(root, nameFor(0));
    const QString temporary =
        childPath(root, QLatin1String(newTimelineFolderPrefix) + QUuid::createUuid().toString(QUuid::Id128));
    beforeYearsStep(temporary);
    if (!StoreFiles::createDirectory(temporary, error))
        return FolderMade::Failed;
    const auto discard = [&] {
        QString removeError;
        if (!StoreFiles::removeFolderOfFiles(temporary, &removeError))
            warn(QStringLiteral("Error removing unfinished timeline folder %1: %2")
                    .arg(QFileInfo(temporary).fileName(), removeError));
    };
    beforeYearsStep(metadataPath(temporary));
    if (!writeMetadataFile(metadata, temporary, error)) {
        warn(QStringLiteral("Error saving metadata to %1: %2").arg(metadataPath(firstTarget), *error));
        discard();
        return FolderMade::Failed;
    }
    for (int attempt = 0;; ++attempt) {
        const QString candidate = nameFor(attempt);
        if (candidate.isEmpty())
            break;
        const QString target = childPath(root, candidate);
        if (StoreFiles::exists(target))
            continue;
        beforeYearsStep(target);
        if (StoreFiles::moveNoReplace(temporary, target, error)) {
            QString syncError;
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

// MARK: - Years

int FileSystemDataManager::indexOfTimeline(const QUuid &id) const
{
    for (qsizetype i = 0; i < m_timelines.size(); ++i) {
        if (m_timelines[i].id == id)
            return int(i);
    }
    return -1;
}

void FileSystemDataManager::createTimeline(const QString &name,
                                           std::function<void(std::optional<FileTimeline>)> completion)
{
    const QString sanitized = sanitizeFolderName(name, m_calendar->clock());
    if (sanitized.isEmpty()) {
        log(QStringLiteral("Timeline name cannot be empty."));
        post([completion] { completion(std::nullopt); });
        return;
    }
    const int currentYear = m_calendar->currentYear();
    const QString folder = childPath(m_rootDirectoryURL, sanitized);
    const qint32 displayOrder = qint32(m_timelines.size() + m_timelinesBeingCreatedFromShared.size());
    const QUuid id = QUuid::createUuid();
    ++m_yearsBeingCreated;
    completion = [this, completion](std::optional<FileTimeline> timeline) {
        --m_yearsBeingCreated;
        completion(timeline);
    };

    m_worker->run([this, sanitized, folder, currentYear, displayOrder, id, completion] {
        const auto alreadyExists = [&] {
            log(QStringLiteral("Timeline folder '%1' already exists.").arg(sanitized));
            post([this, folder, completion] {
                for (const FileTimeline &timeline : std::as_const(m_timelines)) {
                    if (timeline.path == folder) {
                        loadCards(timeline);
                        completion(timeline);
                        return;
                    }
                }
                completion(std::nullopt);
            });
        };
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
            post([completion] { completion(std::nullopt); });
            return;
        }

        post([this, sanitized, folder, currentYear, displayOrder, id, completion] {
            const FileTimeline timeline{id, sanitized,   folder, currentYear, SupportedLanguage::English,
                                        {}, displayOrder};
            const CardFileContent firstCard{QUuid::createUuid(), m_calendar->now(),
                                            QStringLiteral("My first entry for the week!"), std::nullopt};
            saveCard(firstCard, std::nullopt, timeline,
                     [this, timeline, completion](std::optional<CardFileContent> saved) {
                         if (saved) {
                             log(QStringLiteral("Saved initial card %1 for new timeline %2")
                                     .arg(idText(saved->id), timeline.name));
                         }
                         if (indexOfTimeline(timeline.id) < 0) {
                             QList<FileTimeline> timelines = m_timelines;
                             timelines.append(timeline);
                             sortByDisplayOrder(timelines);
                             setTimelines(timelines);
                         }
                         completion(timeline);
                     });
        });
    });
}

void FileSystemDataManager::renameTimeline(const FileTimeline &timeline, const QString &newName,
                                           std::function<void(std::optional<FileTimeline>)> completion)
{
    const QString sanitized = sanitizeFolderName(newName, m_calendar->clock());
    if (sanitized.isEmpty()) {
        log(QStringLiteral("New timeline name is invalid or empty after sanitization."));
        post([completion] { completion(std::nullopt); });
        return;
    }
    if (sanitized == timeline.name) {
        log(QStringLiteral("New timeline name '%1' is the same as the current one. No rename performed.")
                .arg(sanitized));
        post([completion, timeline] { completion(timeline); });
        return;
    }
    const QString newFolder = childPath(m_rootDirectoryURL, sanitized);
    const QString alreadyExists = QStringLiteral("A timeline folder with the name '%1' already exists.").arg(sanitized);
    if (StoreFiles::exists(newFolder)) {
        log(alreadyExists);
        post([completion] { completion(std::nullopt); });
        return;
    }
    if (indexOfTimeline(timeline.id) < 0) {
        log(QStringLiteral("Timeline with ID %1 not found in current list for renaming.").arg(idText(timeline.id)));
        post([completion] { completion(std::nullopt); });
        return;
    }

    m_worker->run([this, timeline, sanitized, newFolder, alreadyExists, completion] {
        const QString oldFolder = m_worker->folderOf(timeline.id, timeline.path);
        const QString oldComponent = QFileInfo(oldFolder).fileName();
        const QString newComponent = QFileInfo(newFolder).fileName();
        QString error;
        if (!StoreFiles::moveNoReplace(oldFolder, newFolder, &error)) {
            if (StoreFiles::exists(newFolder))
                log(alreadyExists);
            else
                warn(QStringLiteral("Error renaming timeline folder from '%1' to '%2': %3")
                        .arg(oldComponent, newComponent, error));
            post([completion] { completion(std::nullopt); });
            return;
        }
        m_worker->setFolder(timeline.id, newFolder);
        log(QStringLiteral("Renamed timeline folder from '%1' to '%2'").arg(oldComponent, newComponent));
        post([this, timeline, sanitized, newFolder, completion] {
            // Look the year up again: the list may have changed while the folder moved.
            FileTimeline updated = timeline;
            const int index = indexOfTimeline(timeline.id);
            if (index >= 0) {
                updated = m_timelines[index];
                updated.name = sanitized;
                updated.path = newFolder;
                QList<FileTimeline> timelines = m_timelines;
                timelines[index] = updated;
                setTimelines(timelines);
            } else {
                updated.name = sanitized;
                updated.path = newFolder;
            }
            log(QStringLiteral("Timeline '%1' (ID: %2) successfully renamed to '%3'.")
                    .arg(timeline.name, idText(timeline.id), sanitized));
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
        m_worker->forgetFolder(timeline.id);
        post([this, timeline, completion] {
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
    if (fromOffsets.isEmpty()) {
        log(QStringLiteral("Invalid source index set for move."));
        return;
    }
    const int source = *std::min_element(fromOffsets.begin(), fromOffsets.end());
    const int count = int(m_timelines.size());
    if (source < 0 || source >= count || toOffset < 0 || toOffset > count) {
        log(QStringLiteral("Invalid move indices: %1 to %2").arg(source).arg(toOffset));
        return;
    }
    QList<FileTimeline> reordered = m_timelines;
    const FileTimeline moved = reordered.takeAt(source);
    const int insertAt = std::min(source < toOffset ? toOffset - 1 : toOffset, int(reordered.size()));
    reordered.insert(insertAt, moved);

    m_worker->run([this, reordered] {
        renumberOnWorker(reordered);
        post([this, reordered] {
            // Apply the new order to the years as they are now: a rename that
            // finished meanwhile keeps its new name, a year deleted meanwhile
            // stays gone and one created meanwhile goes last.
            QList<FileTimeline> current = m_timelines;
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
            setTimelines(result);
            if (!asWritten) {
                m_worker->run([this, result] { renumberOnWorker(result); });
            }
            log(QStringLiteral("Timelines reordered."));
        });
    });
}

void FileSystemDataManager::updateDisplayOrders()
{
    QList<FileTimeline> timelines = m_timelines;
    bool changed = false;
    for (qsizetype i = 0; i < timelines.size(); ++i) {
        if (timelines[i].displayOrder == qint32(i))
            continue;
        timelines[i].displayOrder = qint32(i);
        changed = true;
    }
    if (!changed)
        return;
    setTimelines(timelines);
    m_worker->run([this, timelines] { renumberOnWorker(timelines); });
    log(QStringLiteral("Display orders updated after operation."));
}

QString FileSystemDataManager::sanitizeFolderName(const QString &name, const Clock &clock)
{
    // Longest name in UTF-8 bytes: well inside the usual 255-byte limit of one
    // path component, with room for a "_<n>" suffix.
    constexpr qsizetype kMaxBytes = 200;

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
    for (const char32_t c : codePoints(name)) {
        if (isInvalid(c))
            replaced.append(QLatin1Char('_'));
        else
            replaced.append(QString::fromUcs4(&c, 1));
    }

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
    if (withoutDots.isEmpty())
        return QStringLiteral("Untitled_Timeline_%1").arg(clock.now().toSecsSinceEpoch());

    // Dots and blanks go together: the name must never start with a dot (a
    // hidden folder) nor be "." or "..".
    QString result = trim(withoutDots, false);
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
    m_frontCardFirst = frontCardFirst;
    // No view asks for the rest any more: it is read now.
    if (!frontCardFirst && m_heldLoad)
        frontCardShown(m_heldLoad->front->card.id);
}

void FileSystemDataManager::frontCardShown(const QUuid &cardId)
{
    if (!m_heldLoad || m_heldLoad->front->card.id != cardId)
        return;
    const std::optional<HeldLoad> held = std::exchange(m_heldLoad, std::nullopt);
    if (held->generation != m_cardLoadGeneration)
        return;
    m_worker->run([this, held = *held, calendar = m_calendar] {
        readYearOnWorker(held.year, held.generation, calendar, nullptr, held.front.get());
    });
}

void FileSystemDataManager::loadCards(const std::optional<FileTimeline> &timeline)
{
    const quint64 generation = ++m_cardLoadGeneration;
    // Every load before this one is of no use any more (its cards would never
    // be shown): it stops before the next file it would read (isSuperseded),
    // so that this one's files are read at once. Other file work is never dropped.
    // A load whose rest was still to be asked for gives way to this one.
    const std::optional<HeldLoad> held = std::exchange(m_heldLoad, std::nullopt);
    if (!timeline) {
        post([this, generation, heldGeneration = held ? held->generation : 0] {
            // A load asked for after the clear wins over it.
            if (generation != m_cardLoadGeneration)
                return;
            setSelectedTimelineCards({});
            m_idOfCurrentlyLoadedCards.reset();
            setIsLoadingMoreCards(false);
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
    const bool isSwitch = m_idOfCurrentlyLoadedCards && *m_idOfCurrentlyLoadedCards != year.id;
    const bool frontFirst = m_frontCardFirst;
    m_idOfCurrentlyLoadedCards = year.id;
    m_latestYearLoadGeneration = generation;
    log(QStringLiteral("Loading cards for timeline: ") + year.name);
    setIsLoadingCards(true);
    // Cards shown so far belong to another load until this one shows its own.
    setIsLoadingMoreCards(false);
    // Only the first load may take a card the launch read ahead.
    std::shared_ptr<StoreLaunchRead> launch = std::exchange(m_launchRead, nullptr);
    const std::shared_ptr<WeekCalendar> calendar = m_calendar;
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
        post([this, year, generation, front] {
            if (generation != m_cardLoadGeneration) {
                loadEnded(generation);
                return;
            }
            // Held before the list is out: the view may report the card shown at once.
            m_heldLoad = HeldLoad{generation, year, front};
            setSelectedTimelineCards({front->card});
            setIsLoadingMoreCards(true);
        });
    });
}

void FileSystemDataManager::readYearOnWorker(const FileTimeline &year, quint64 generation,
                                             const std::shared_ptr<WeekCalendar> &calendar,
                                             const std::shared_ptr<StoreLaunchRead> &launch,
                                             const FrontCardRead *readAhead)
{
    // The newest cards are shown while the rest are read, by the latest load
    // only. A save or delete issued meanwhile runs on the worker after this
    // read and comes back after its whole list, so no list undoes it.
    auto publishFirst = [this, generation](const QList<CardFileContent> &first) {
        post([this, generation, first] {
            if (generation != m_cardLoadGeneration)
                return;
            setSelectedTimelineCards(first);
            setIsLoadingMoreCards(true);
        });
    };
    FolderRead read = readCardsOfFolder(year, m_worker->folderOf(year.id, year.path), *calendar, publishFirst,
                                        launch, readAhead, cardReads(generation));
    // A load stopped by a later one counts the cards it read before it stopped.
    const qsizetype count = read.stopped ? read.readCount : read.cards.size();
    post([this, year, generation, cards = std::move(read.cards), count, stopped = read.stopped] {
        // A later load or a clear has taken over: drop the list. The loading
        // flags stay up while a later load of a year is still running.
        if (!stopped && generation == m_cardLoadGeneration && m_idOfCurrentlyLoadedCards == year.id)
            setSelectedTimelineCards(cards);
        loadEnded(generation);
        log(QStringLiteral("Loaded %1 cards for %2.").arg(QString::number(count), year.name));
    });
}

bool FileSystemDataManager::isSuperseded(quint64 generation) const
{
    return m_cardLoadGeneration.load(std::memory_order_relaxed) != generation;
}

CardReads FileSystemDataManager::cardReads(quint64 generation) const
{
    return CardReads{m_options.beforeCardRead, [this, generation] { return isSuperseded(generation); }};
}

void FileSystemDataManager::loadEnded(quint64 generation)
{
    // Only the latest load of a year lowers the flags: a later one still
    // running keeps them up.
    if (generation != m_latestYearLoadGeneration)
        return;
    // Done first: the newest cards on show never count as a year still
    // loading, which would take the cards off screen.
    setIsLoadingCards(false);
    setIsLoadingMoreCards(false);
}

void FileSystemDataManager::saveCard(const CardFileContent &card, const std::optional<QByteArray> &imageData,
                                     const FileTimeline &timeline,
                                     std::function<void(std::optional<CardFileContent>)> completion)
{
    post([this] { setShowingSavingIndicator(true); });
    const std::shared_ptr<WeekCalendar> calendar = m_calendar;
    m_worker->run([this, card, imageData, timeline, calendar, completion] {
        CardFileContent copy = card;
        if (imageData) {
            copy.imageData = imageData->toBase64();
            log(QStringLiteral("Embedded image data as base64 in card ") + idText(copy.id));
        }
        const QString fileName = fileNameForDate(*calendar, copy.timestamp);
        const QString target = childPath(m_worker->folderOf(timeline.id, timeline.path), fileName);

        QString error;
        std::optional<QByteArray> bytes = StoreCoding::encodeCard(copy, &error);
        bool written = false;
        if (bytes) {
            QString detail;
            switch (occupantOf(target, copy.id, &detail)) {
            case Occupant::OtherCard:
                error = QStringLiteral("the file already holds another card (%1) and is left untouched").arg(detail);
                break;
            case Occupant::Unreadable:
                error =
                    QStringLiteral("the existing file cannot be read as a card (%1) and is left untouched").arg(detail);
                break;
            case Occupant::Nothing:
            case Occupant::SameCard:
                written = StoreFiles::writeAtomically(target, *bytes, &error);
                break;
            }
        }
        bytes.reset();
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
            if (m_idOfCurrentlyLoadedCards == timeline.id) {
                QList<CardFileContent> cards = m_selectedTimelineCards;
                const auto found =
                    std::find_if(cards.begin(), cards.end(), [&](const CardFileContent &c) { return c.id == copy.id; });
                if (found != cards.end()) {
                    *found = copy;
                    setSelectedTimelineCards(cards);
                    log(QStringLiteral("Updated card %1 in memory for timeline: %2")
                            .arg(idText(copy.id), timeline.name));
                } else {
                    cards.append(copy);
                    sortNewestFirst(cards);
                    setSelectedTimelineCards(cards);
                    log(QStringLiteral("Added new card %1 to memory for timeline: %2")
                            .arg(idText(copy.id), timeline.name));
                }
            }
            emit cardSaved(copy, timeline);
            scheduleSavingIndicatorReset();
            completion(copy);
        });
    });
}

void FileSystemDataManager::scheduleSavingIndicatorReset()
{
    QTimer::singleShot(m_options.savingIndicatorResetMs, this, [this] { setShowingSavingIndicator(false); });
}

void FileSystemDataManager::deleteCard(const CardFileContent &card, const FileTimeline &timeline,
                                       std::function<void(bool)> completion)
{
    const std::shared_ptr<WeekCalendar> calendar = m_calendar;
    m_worker->run([this, card, timeline, calendar, completion] {
        const QString target =
            childPath(m_worker->folderOf(timeline.id, timeline.path), fileNameForDate(*calendar, card.timestamp));
        bool outcome = false;
        QString detail;
        switch (occupantOf(target, card.id, &detail)) {
        case Occupant::Nothing:
            log(QStringLiteral("Card file not found for deletion: ") + target);
            outcome = true;
            break;
        case Occupant::OtherCard:
            // This card is not on disk; the file belongs to another card and stays.
            log(QStringLiteral("Card file not found for deletion: %1 (the file holds card %2)").arg(target, detail));
            outcome = true;
            break;
        case Occupant::Unreadable:
            warn(QStringLiteral("Error deleting card: %1 cannot be read as a card (%2) and is left in place")
                    .arg(target, detail));
            break;
        case Occupant::SameCard: {
            QString error;
            outcome = StoreFiles::removeFile(target, &error);
            if (outcome)
                log(QStringLiteral("Deleted card file: ") + target);
            else
                warn(QStringLiteral("Error deleting card: ") + error);
            break;
        }
        }
        post([this, card, timeline, outcome, completion] {
            if (outcome && indexOfTimeline(timeline.id) >= 0) {
                if (m_idOfCurrentlyLoadedCards == timeline.id) {
                    QList<CardFileContent> cards = m_selectedTimelineCards;
                    cards.removeIf([&](const CardFileContent &c) { return c.id == card.id; });
                    setSelectedTimelineCards(cards);
                    log(QStringLiteral("Removed card %1 from memory for timeline: %2")
                            .arg(idText(card.id), timeline.name));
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
    const FileTimeline listed = m_timelines[index];
    const std::shared_ptr<WeekCalendar> calendar = m_calendar;

    m_worker->run([this, updated, listed, newYear, calendar, completion] {
        const YearChange change = changeYearOnWorker(listed, updated.name, newYear, *calendar);
        post([this, updated, newYear, change, completion] {
            if (!change.made) {
                if (change.clashWeek)
                    emit yearChangeClashed(updated.id, newYear, *change.clashWeek);
                completion(std::nullopt);
                return;
            }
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

namespace {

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
            warn(QStringLiteral("Failed to adjust date for card %1 in %2").arg(idText(card->id), name));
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
                        .arg(move.from->name, idText(move.card.id), move.target);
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
bool writeNewCardFiles(const YearMovePlan &plan, const QString &folder, const std::function<void(const QString &)> &step,
                       QList<qsizetype> *written)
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
FileSystemDataManager::YearChange FileSystemDataManager::changeYearOnWorker(const FileTimeline &year,
                                                                            const QString &name, int newYear,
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
        if (m_options.beforeYearChangeStep)
            m_options.beforeYearChangeStep(path);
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

    // 1. The new files. What was written is undone when a later step fails.
    QList<qsizetype> written;
    if (!writeNewCardFiles(plan, folder, step, &written))
        return refuse();

    // 2. The new year.
    step(metadataPath(folder));
    if (!rewriteYearMetadata(year, std::nullopt, newYear, false)) {
        undoNewCardFiles(plan, written, folder);
        return refuse();
    }
    change.made = true;

    // 3. The old files; the change itself is made.
    removeOldCardFiles(plan, step);
    for (qsizetype i = 0; i < plan.moves.size(); ++i) {
        if (plan.byTarget.value(plan.moves[i].target) != i)
            continue;
        log(QStringLiteral("Updated year for card %1 in %2 to %3")
                .arg(idText(plan.moves[i].card.id), name, newYearText));
        change.moved.append(plan.moves[i].card);
    }
    change.allMoved = plan.unreadable.isEmpty();
    return change;
}

bool FileSystemDataManager::waitForPendingWrites(QDeadlineTimer deadline)
{
    return m_worker->waitForDone(deadline);
}

void FileSystemDataManager::waitForTimelines(std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (m_isLoadingTimelines && !deadline.hasExpired()) {
        if (!m_timelinesListed.tryAcquire(1, int(deadline.remainingTime())))
            break;
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    }
}

// MARK: - Published state

namespace {

// Sets a published value; true when it changed, so its signal is due.
template <typename T>
bool changeValue(T &member, const T &value)
{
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

void FileSystemDataManager::createTimelineFromShared(
    const QString &name, const QUuid &id, int year,
    std::function<void(std::optional<FileTimeline>, const QString &error)> completion)
{
    if (indexOfTimeline(id) >= 0 || m_timelinesBeingCreatedFromShared.contains(id)) {
        post([completion] { completion(std::nullopt, QStringLiteral("a timeline with this id exists already")); });
        return;
    }
    const QString base = sanitizeFolderName(name, m_calendar->clock());
    // The sanitised name is one path component without a leading dot; what
    // reaches the disk must still be a plain child of the storage folder.
    if (base.isEmpty() || base.startsWith(QLatin1Char('.')) || base.contains(QLatin1Char('/'))) {
        post([completion] { completion(std::nullopt, QStringLiteral("the name cannot be used as a folder name")); });
        return;
    }
    m_timelinesBeingCreatedFromShared.insert(id);
    const QString root = m_rootDirectoryURL;
    m_worker->run([this, base, root, id, year, completion] {
        constexpr int kMaxAttempts = 10000;
        QString error;
        QString folderName;
        // Its position is decided on the main thread below and written then;
        // until that the year has none, like a folder that was never placed.
        const FolderMade made = makeYearFolderOnWorker(
            {id, -1, year, QStringLiteral("en")},
            [&base](int attempt) {
                if (attempt >= kMaxAttempts)
                    return QString();
                // One arg: a name holding "%1" must stay as it is.
                return attempt == 0 ? base : QStringLiteral("%1_%2").arg(base, QString::number(attempt));
            },
            &folderName, &error);
        const QString folder = childPath(root, folderName);
        if (made != FolderMade::Made || QFileInfo(folder).absolutePath() != root) {
            if (made == FolderMade::Taken)
                error = QStringLiteral("no free folder name for ") + base;
            post([this, id, error, completion] {
                m_timelinesBeingCreatedFromShared.remove(id);
                completion(std::nullopt, error);
            });
            return;
        }
        post([this, id, year, folder, folderName, completion] {
            m_timelinesBeingCreatedFromShared.remove(id);
            // After the years listed and those still being made (the default year at launch).
            const FileTimeline timeline{id,
                                        folderName,
                                        folder,
                                        year,
                                        SupportedLanguage::English,
                                        {},
                                        qint32(m_timelines.size() + m_yearsBeingCreated)};
            m_worker->run([this, timeline] {
                beforeYearsStep(metadataPath(timeline.path));
                writeMetadata({timeline.id, timeline.displayOrder, timeline.year, QStringLiteral("en")}, timeline.path);
            });
            QList<FileTimeline> timelines = m_timelines;
            timelines.append(timeline);
            sortByDisplayOrder(timelines);
            setTimelines(timelines);
            completion(timeline, QString());
        });
    });
}

void FileSystemDataManager::saveDownloadedCards(const QList<CardFileContent> &cards, const FileTimeline &timeline,
                                                std::function<void(const QList<bool> &saved)> completion)
{
    post([this] { setShowingSavingIndicator(true); });
    const std::shared_ptr<WeekCalendar> calendar = m_calendar;
    m_worker->run([this, cards, timeline, calendar, completion] {
        const QString folder = m_worker->folderOf(timeline.id, timeline.path);
        struct Save
        {
            QString fileName;
            QString target;
            QList<QByteArray> pieces; // empty: not to be written
            QString error;
            bool written = false;
        };
        std::vector<Save> saves(size_t(cards.size()));
        // A card whose week another card of this batch has claimed before it
        // is looked at once that one has been written, as if saved after it.
        QList<qsizetype> toWrite, afterThem;
        QSet<QString> claimed;
        for (qsizetype i = 0; i < cards.size(); ++i) {
            const CardFileContent &card = cards[i];
            Save &save = saves[size_t(i)];
            save.fileName = fileNameForDate(*calendar, card.timestamp);
            save.target = childPath(folder, save.fileName);
            if (!card.timestamp.isValid()) {
                save.error = QStringLiteral("the card has no valid date");
                continue;
            }
            if (claimed.contains(save.target)) {
                afterThem.append(i);
                continue;
            }
            claimed.insert(save.target);
            toWrite.append(i);
        }
        // Every file is written and synced, then renamed into place; the folder,
        // which holds the new names, is synced once after the last of them.
        const auto prepare = [&](qsizetype i) {
            Save &save = saves[size_t(i)];
            std::optional<QList<QByteArray>> pieces = StoreCoding::encodeCardPieces(cards[i], &save.error);
            if (!pieces)
                return false;
            QString detail;
            switch (occupantOf(save.target, cards[i].id, &detail)) {
            case Occupant::Nothing:
                save.pieces = std::move(*pieces);
                return true;
            case Occupant::SameCard:
                save.error = QStringLiteral("the file already holds this card and is left untouched");
                break;
            case Occupant::OtherCard:
                save.error =
                    QStringLiteral("the file already holds another card (%1) and is left untouched").arg(detail);
                break;
            case Occupant::Unreadable:
                save.error =
                    QStringLiteral("the existing file cannot be read as a card (%1) and is left untouched").arg(detail);
                break;
            }
            return false;
        };
        const auto write = [&](const QList<qsizetype> &indices) {
            m_worker->runInParallel(indices.size(), [&](qsizetype k) {
                Save &save = saves[size_t(indices[k])];
                if (prepare(indices[k]))
                    save.written = StoreFiles::writeAtomicallyLeavingFolder(save.target, save.pieces, &save.error);
                save.pieces.clear();
            });
            if (std::none_of(indices.begin(), indices.end(), [&](qsizetype i) { return saves[size_t(i)].written; }))
                return;
            QString syncError;
            if (!StoreFiles::syncFolder(folder, &syncError))
                warn(QStringLiteral("Error syncing folder %1: %2").arg(folder, syncError));
        };
        write(toWrite);
        for (const qsizetype i : afterThem)
            write({i});

        QList<bool> saved;
        saved.reserve(cards.size());
        for (const Save &save : saves) {
            if (save.written)
                log(QStringLiteral("Saved card JSON with embedded image to ") + save.target);
            else
                warn(QStringLiteral("Error saving card JSON %1: %2").arg(save.fileName, save.error));
            saved.append(save.written);
        }
        post([this, cards = cards, saved, timeline, completion]() mutable {
            if (m_idOfCurrentlyLoadedCards == timeline.id) {
                QList<CardFileContent> shown = m_selectedTimelineCards;
                bool added = false;
                for (qsizetype i = 0; i < cards.size(); ++i) {
                    const CardFileContent &card = cards[i];
                    if (!saved[i] || std::any_of(shown.begin(), shown.end(), [&](const CardFileContent &c) {
                            return c.id == card.id;
                        }))
                        continue;
                    shown.append(card);
                    added = true;
                    log(QStringLiteral("Added new card %1 to memory for timeline: %2")
                            .arg(idText(card.id), timeline.name));
                }
                if (added) {
                    sortNewestFirst(shown);
                    setSelectedTimelineCards(shown);
                }
            }
            for (qsizetype i = 0; i < cards.size(); ++i) {
                if (saved[i])
                    emit cardSaved(cards[i], timeline);
            }
            scheduleSavingIndicatorReset();
            completion(saved);
            // The cards' picture texts that no list on show holds.
            letGoOnPool(cards);
        });
    });
}

void FileSystemDataManager::readTimelineCards(const FileTimeline &timeline,
                                              std::function<void(std::optional<QList<CardFileContent>>)> completion)
{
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
        for (const QString &name : fileNames)
            exist.append(QFileInfo::exists(childPath(folder, name)));
        post([completion, exist] { completion(exist); });
    });
}
