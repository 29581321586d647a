/*
 * Turns one year's cards into a zip archive built wholly in memory and writes it to disk.
 * entriesForYear keeps the cards whose week falls in the year and serializes each one to a named
 * week file. buildZip packs those entries under a single folder in a libzip buffer and reads the
 * finished bytes back. exportYear chains the two with a fresh UUID as the folder name and writes
 * the bytes through QSaveFile. Each failure is logged, or handed back as an empty optional with a
 * description.
 */
#include "YearArchive.h"

#include "UuidText.h"
#include "WeekCalendar.h"
#include "WeekFile.h"
#include "WeekFilesLog.h"

#include <QMap>
#include <QSaveFile>
#include <QUuid>
#include <memory>
#include <zip.h>

namespace {

// Zip stores Unix mode bits in the high 16 bits of an entry's external attributes. 0100644 is a
// regular file with mode 0644, and 040755 is a folder with mode 0755.
constexpr zip_uint32_t unixFileAttributes = (0100644u) << 16;
constexpr zip_uint32_t unixFolderAttributes = (040755u) << 16;

QString zipErrorText(zip_t *archive)
{
    return QString::fromUtf8(zip_strerror(archive));
}

QString zipErrorText(zip_error_t *error)
{
    return QString::fromUtf8(zip_error_strerror(error));
}

struct SourceDeleter
{
    void operator()(zip_source_t *source) const { zip_source_free(source); }
};

} // namespace

QList<YearArchive::Entry> YearArchive::entriesForYear(const QList<CardFileContent> &cards, int year,
                                                      const WeekCalendar &calendar)
{
    // A map keyed by entry name removes duplicates and sorts in one step. insert replaces the
    // stored value, so when two cards share a week, the one later in cards is the one serialized.
    // The map's key order then gives the entries in name order.
    QMap<QString, QByteArray> byName;
    for (const CardFileContent &card : cards) {
        if (calendar.yearForWeekOfYear(card.timestamp) != year)
            continue;
        byName.insert(WeekFile::archiveEntryName(year, card.timestamp, calendar), WeekFile::serialize(card));
    }
    QList<Entry> entries;
    entries.reserve(byName.size());
    for (auto it = byName.cbegin(); it != byName.cend(); ++it)
        entries.append({it.key(), it.value()});
    return entries;
}

std::optional<QByteArray> YearArchive::buildZip(const QString &folderName, const QList<Entry> &entries,
                                                QString *errorText, const Progress &progress)
{
    auto fail = [errorText](const QString &text) -> std::optional<QByteArray> {
        if (errorText)
            *errorText = text;
        return std::nullopt;
    };

    zip_error_t error;
    zip_error_init(&error);
    // This is an empty, growable in-memory source. ZIP_TRUNCATE below starts a new archive in it
    // instead of reading an existing one.
    std::unique_ptr<zip_source_t, SourceDeleter> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer) {
        // The text is copied out before zip_error_fini releases the error.
        const QString text = zipErrorText(&error);
        zip_error_fini(&error);
        return fail(text);
    }
    zip_t *archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
    if (!archive) {
        const QString text = zipErrorText(&error);
        zip_error_fini(&error);
        return fail(text);
    }
    zip_error_fini(&error);
    // The archive releases its source when closed; keep it to read the result.
    zip_source_keep(buffer.get());

    const QByteArray folder = folderName.toUtf8();
    // The folder entry is added first. Its name is flagged as UTF-8.
    const zip_int64_t folderIndex = zip_dir_add(archive, folder.constData(), ZIP_FL_ENC_UTF_8);
    if (folderIndex < 0
        || zip_file_set_external_attributes(archive, zip_uint64_t(folderIndex), 0, ZIP_OPSYS_UNIX, unixFolderAttributes)
            < 0) {
        const QString text = zipErrorText(archive);
        zip_discard(archive);
        return fail(text);
    }

    for (const Entry &entry : entries) {
        // The entry's bytes stay alive in `entries` until the archive is closed.
        zip_source_t *source = zip_source_buffer(archive, entry.data.constData(), zip_uint64_t(entry.data.size()), 0);
        // With folder F and entry 2026_week_05.week, the stored path is F/2026_week_05.week.
        const QByteArray name = (folderName + QLatin1Char('/') + entry.name).toUtf8();
        // ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry instead of failing the
        // add.
        const zip_int64_t index =
            source ? zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
        if (index < 0) {
            const QString text = zipErrorText(archive);
            // When zip_file_add did not take the source, it still belongs to the caller and is
            // freed here. A source that was added belongs to the archive.
            if (source)
                zip_source_free(source);
            zip_discard(archive);
            return fail(text);
        }
        // Only the method is recorded here; the deflating itself happens inside zip_close.
        if (zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) < 0
            || zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, unixFileAttributes)
                < 0) {
            const QString text = zipErrorText(archive);
            zip_discard(archive);
            return fail(text);
        }
    }

    // The captureless lambda converts to the C callback and reads the Progress back from the state
    // pointer. No free function is passed, because progress outlives zip_close. zip_close calls
    // the callback on this thread whenever progress has moved by at least 0.01.
    if (progress)
        zip_register_progress_callback_with_state(
            archive, 0.01,
            [](zip_t *, double fraction, void *state) { (*static_cast<const Progress *>(state))(fraction); }, nullptr,
            const_cast<Progress *>(&progress));
    if (zip_close(archive) < 0) {
        const QString text = zipErrorText(archive);
        zip_discard(archive);
        return fail(text);
    }

    zip_stat_t stat;
    zip_stat_init(&stat);
    // The finished buffer is reopened for reading. Its size must be known so the result can be
    // allocated in one piece.
    if (zip_source_stat(buffer.get(), &stat) < 0 || !(stat.valid & ZIP_STAT_SIZE) || zip_source_open(buffer.get()) < 0)
        return fail(zipErrorText(zip_source_error(buffer.get())));
    QByteArray bytes(qsizetype(stat.size), Qt::Uninitialized);
    const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), stat.size);
    zip_source_close(buffer.get());
    // A short read counts as a failure, so a truncated archive is never returned.
    if (read < 0 || zip_uint64_t(read) != stat.size)
        return fail(QStringLiteral("the archive could not be read back from memory"));
    return bytes;
}

bool YearArchive::exportYear(const FileTimeline &timeline, const QList<CardFileContent> &cards,
                             const WeekCalendar &calendar, const QString &destination, const Progress &progress)
{
    // Each export gets a new UUID as its folder name, so two exports of the same year unpack into
    // different folders.
    const QString folderName = uuidText(QUuid::createUuid());
    QString errorText;
    const std::optional<QByteArray> zip =
        buildZip(folderName, entriesForYear(cards, timeline.year, calendar), &errorText, progress);
    if (!zip) {
        qCWarning(lcWeekFiles).noquote() << QStringLiteral("Error creating zip: ")
                + (errorText.isEmpty() ? QStringLiteral("Unknown error") : errorText);
        return false;
    }

    // QSaveFile writes to a temporary file, and only commit replaces the destination. A failed
    // open, a short write or a failed commit leaves the destination as it was.
    QSaveFile file(destination);
    if (!file.open(QIODevice::WriteOnly) || file.write(*zip) != zip->size() || !file.commit()) {
        qCWarning(lcWeekFiles).noquote() << QStringLiteral("Error exporting year to zip: ") + file.errorString();
        file.cancelWriting();
        return false;
    }
    // buildZip reports only the compression, so completion is reported here, once the file is
    // committed.
    if (progress)
        progress(1.0);
    qCInfo(lcWeekFiles).noquote()
        << QStringLiteral("Year %1 exported as zip to: %2").arg(timeline.year).arg(destination);
    return true;
}

QString YearArchive::defaultFileName(const FileTimeline &timeline)
{
    // The two-argument arg fills both places in one pass, so a "%2" inside the name stays literal.
    // "My Timeline" and 2026 give "My Timeline_2026.zip".
    return QStringLiteral("%1_%2.zip").arg(timeline.name, QString::number(timeline.year));
}
