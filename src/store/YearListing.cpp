#include "YearListing.h"

#include "FileSystemDataManager.h"
#include "StoreCoding.h"
#include "StoreFiles.h"
#include "StoreLaunchRead.h"
#include "StoreLog.h"
#include "StoreWorker.h"
#include "UuidText.h"
#include "YearChanges.h"
#include "YearFolder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

using StoreLog::log;
using StoreLog::warn;
using namespace YearFolder;

namespace {

SupportedLanguage languageOf(const std::optional<QString> &code)
{
    return code ? SupportedLanguages::fromRawValue(*code).value_or(SupportedLanguage::English)
                : SupportedLanguage::English;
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
                                   .arg(entry.name, error, uuidText(salvaged->id));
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
    const std::optional<QList<QUuid>> order = YearChanges::readTimelineOrder(orderFile, &error);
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
QList<FileTimeline> inDisplayOrder(QList<std::pair<FileTimeline, QDateTime>> pairs, const QSet<QString> &leftAsTheyAre)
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

YearListing::YearListing(FileSystemDataManager &store) : m_store(store), m_worker(store.worker())
{
}

QList<FileTimeline> YearListing::readTimelines(const QString &root, const std::function<int()> &currentYearOf,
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
    const QLatin1String orderFileName(FileSystemDataManager::timelineOrderFile);
    const QString orderFile = childPath(root, orderFileName);
    const bool orderLeft = leftBehind.contains(orderFileName);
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

void YearListing::loadTimelinesFromDisk(std::function<void()> completion)
{
    const QString root = m_store.rootDirectoryURL();
    log(QStringLiteral("loadTimelinesFromDisk: Loading timelines from: ") + root);
    m_store.setIsLoadingTimelines(true);
    const std::shared_ptr<WeekCalendar> calendar = m_store.sharedCalendar();
    // The first listing may have been made at launch already.
    const std::shared_ptr<StoreLaunchRead> launch = m_store.launchRead();
    m_worker->run([this, root, calendar, launch, completion = std::move(completion)] {
        std::optional<QList<FileTimeline>> listed = launch ? launch->takeTimelines() : std::nullopt;
        const QList<FileTimeline> timelines =
            listed ? *listed : readTimelines(root, [&calendar] { return calendar->currentYear(); }, {});
        m_store.post([this, timelines, completion] {
            m_store.setTimelines(timelines);
            m_store.setIsLoadingTimelines(false);
            log(QStringLiteral("Loaded %1 timelines.").arg(m_store.timelines().size()));
            if (completion)
                completion();
        });
        m_timelinesListed.release();
    });
}

void YearListing::waitForTimelines(std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (m_store.isLoadingTimelines() && !deadline.hasExpired()) {
        if (!m_timelinesListed.tryAcquire(1, int(deadline.remainingTime())))
            break;
        QCoreApplication::sendPostedEvents(&m_store, QEvent::MetaCall);
    }
}
