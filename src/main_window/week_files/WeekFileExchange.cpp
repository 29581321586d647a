/*
 * Brings week files into a year's folder as new cards, and writes cards out as week files. A menu
 * import through the open dialog and a dropped file both go through readOnWorker. It reads and
 * parses the file on a pool thread, then passes the result to finishRead. finishRead turns a good
 * record into a card with a fresh id and hands it to the store's saveCard, whose callback logs,
 * emits importedCardSaved or shows an alert. Menu imports and drops keep separate pending counts
 * and log wording, and only menu imports move the date into the chosen year.
 */
#include "WeekFileExchange.h"

#include "Dialogs.h"
#include "FileSystemDataManager.h"
#include "LocalizationManager.h"
#include "PoolTask.h"
#include "UuidText.h"
#include "WeekFile.h"
#include "WeekFilesLog.h"

#include <QDir>
#include <QFileInfo>
#include <QWidget>

namespace {

QString weekFileFilter()
{
    // Both spellings of the suffix are listed, so files named like "a.WEEK" are offered as well.
    return LocalizationManager::shared()->localizedString(TranslationKey::weekFiles)
        + QStringLiteral(" (*.week *.WEEK)");
}

} // namespace

WeekFileExchange::WeekFileExchange(FileSystemDataManager *store, QWidget *dialogParent, QObject *parent)
    : QObject(parent), m_store(store), m_dialogParent(dialogParent)
{
}

void WeekFileExchange::importWeekFile(const FileTimeline &year)
{
    const QString title = LocalizationManager::shared()->localizedString(TranslationKey::uploadWeekFile);
    const QString path = Dialogs::current().openFile(m_dialogParent, title, {weekFileFilter()});
    // An empty path from the dialog means nothing was chosen, and nothing is read.
    if (path.isEmpty())
        return;
    importWeekFileFrom(path, year);
}

void WeekFileExchange::importWeekFileFrom(const QString &path, const FileTimeline &year)
{
    // Without a store nothing is read and neither pending count changes.
    if (!m_store)
        return;
    readOnWorker(Origin::Menu, path, year);
}

void WeekFileExchange::readOnWorker(Origin origin, const QString &path, const FileTimeline &year)
{
    // The counter for this origin is raised before the read starts and lowered when its result
    // arrives, before finishRead runs. It therefore counts reads under way, not saves under way.
    int &pending = origin == Origin::Menu ? m_pendingImports : m_pendingDrops;
    ++pending;
    // A week file may hold a picture of many megabytes: it is read and decoded off
    // the main thread, and the card is saved back on it.
    PoolTask::run(
        this, [path] { return WeekFile::read(path); },
        [this, origin, path, year](WeekFile::ReadResult result) {
            --(origin == Origin::Menu ? m_pendingImports : m_pendingDrops);
            finishRead(origin, path, year, result);
        });
}

// Each failure is logged and alerted and stops here. Only Failure::None goes on, and parse sets
// that only together with a record.
void WeekFileExchange::finishRead(Origin origin, const QString &path, const FileTimeline &year,
                                  const WeekFile::ReadResult &result)
{
    const bool menu = origin == Origin::Menu;
    switch (result.failure) {
    case WeekFile::Failure::None:
        break;
    case WeekFile::Failure::Unreadable:
    case WeekFile::Failure::TooLarge:
    case WeekFile::Failure::NotJson:
        qCWarning(lcWeekFiles).noquote() << (menu ? QStringLiteral("[Import] Error processing uploaded .week file ")
                                                  : QStringLiteral("[Drop] Error processing dropped .week file "))
                + path + QStringLiteral(": ") + result.errorText;
        alertReadFailure(path, result);
        return;
    case WeekFile::Failure::NotAnObject:
        qCWarning(lcWeekFiles).noquote() << (menu
                                                 ? QStringLiteral("[Import] Could not deserialize week file JSON from ")
                                                 : QStringLiteral("[Drop] Could not deserialize postcard JSON from "))
                + QFileInfo(path).fileName() + QStringLiteral(".");
        alertReadFailure(path, result);
        return;
    case WeekFile::Failure::BadTimestamp:
        qCInfo(lcWeekFiles).noquote()
            << (menu ? QStringLiteral("[Import] Invalid week file JSON: Missing or malformed timestamp.")
                     : QStringLiteral("[Drop] Invalid postcard JSON: Missing or malformed timestamp."));
        alertReadFailure(path, result);
        return;
    }
    if (!m_store)
        return;

    const WeekFile::Record &record = *result.record;
    CardFileContent card;
    // Every import gets a new id, so importing the same file twice makes two separate cards.
    card.id = QUuid::createUuid();
    card.timestamp = record.timestamp;
    card.notes = record.notes;
    // The menu import moves the week into the year; a drop keeps the file's date.
    if (menu) {
        // The record's week and weekday are carried into the chosen year at 00:00. When the
        // calendar cannot form that date, the file's own timestamp is kept and a warning is
        // logged.
        if (const std::optional<QDateTime> moved =
                WeekFile::moveIntoYear(record.timestamp, year.year, m_store->calendar()))
            card.timestamp = *moved;
        else
            qCWarning(lcWeekFiles).noquote() << QStringLiteral(
                "[Import] Could not adjust imported card's date to timeline year. Using original import date.");
    }

    // The save completes later through the callback. The QPointer tells whether this object still
    // exists by then; if it does not, only a failure is logged and nothing else happens.
    QPointer<WeekFileExchange> self(this);
    m_store->saveCard(
        card, record.imageBytes, year, [self, origin, path, card, year](std::optional<CardFileContent> saved) {
            if (!self) {
                if (!saved)
                    qCWarning(lcWeekFiles).noquote()
                        << (origin == Origin::Menu
                                ? QStringLiteral("[Import] Failed to save imported card via fileDataManager.")
                                : QStringLiteral("[Drop] Failed to save imported card via fileDataManager."));
                return;
            }
            if (origin == Origin::Menu)
                self->handleImportSaveResult(saved, year);
            else
                self->handleDropSaveResult(saved, year);
            // On failure the alert comes after the handler has already logged it.
            if (!saved && self)
                self->alertSaveFailure(path, card, year);
        });
}

// NotJson, NotAnObject and None keep the "not a week file" text. Only the file name is shown, not
// the full path.
void WeekFileExchange::alertReadFailure(const QString &path, const WeekFile::ReadResult &result)
{
    const QString fileName = QFileInfo(path).fileName();
    TranslationKey message = TranslationKey::weekFileNotAWeekFile;
    switch (result.failure) {
    case WeekFile::Failure::Unreadable:
        message = TranslationKey::weekFileUnreadable;
        break;
    case WeekFile::Failure::TooLarge:
        message = TranslationKey::weekFileTooLarge;
        break;
    case WeekFile::Failure::BadTimestamp:
        message = TranslationKey::weekFileWithoutDate;
        break;
    case WeekFile::Failure::None:
    case WeekFile::Failure::NotJson:
    case WeekFile::Failure::NotAnObject:
        break;
    }
    LocalizationManager *texts = LocalizationManager::shared();
    Dialogs::current().alert(m_dialogParent, texts->localizedString(TranslationKey::importFailed),
                             texts->localizedString(message, fileName));
}

void WeekFileExchange::alertSaveFailure(const QString &path, const CardFileContent &card, const FileTimeline &year)
{
    // The store refuses to write over a file of that week: the week is taken
    // (by a card, or by a file that cannot be read as one).
    LocalizationManager *texts = LocalizationManager::shared();
    // Whether a file already sits at the name the store gives this timestamp in the year's folder
    // picks the message. With one, the week number is shown; otherwise the imported file's name is
    // shown.
    const bool weekTaken =
        m_store && QFileInfo::exists(QDir(year.path).filePath(m_store->cardFileName(card.timestamp)));
    const QString message = weekTaken
        ? texts->localizedString(TranslationKey::weekAlreadyHasCard,
                                 qint64(m_store->calendar().weekOfYear(card.timestamp)))
        : texts->localizedString(TranslationKey::importNotSaved, QFileInfo(path).fileName());
    Dialogs::current().alert(m_dialogParent, texts->localizedString(TranslationKey::importFailed), message);
}

// Logs the outcome and emits only for a saved card; the alert for a failure is raised by the save
// callback in finishRead.
void WeekFileExchange::handleImportSaveResult(const std::optional<CardFileContent> &saved, const FileTimeline &year)
{
    if (!saved) {
        qCWarning(lcWeekFiles).noquote() << QStringLiteral(
            "[Import] Failed to save imported card via fileDataManager.");
        return;
    }
    qCInfo(lcWeekFiles).noquote() << QStringLiteral("[Import] Imported and saved card: ") + uuidText(saved->id)
            + QStringLiteral(" to ") + year.name;
    emit importedCardSaved(*saved);
}

// Only the first dropped URL is looked at, and only when it is a local file. The suffix check
// ignores case, so "a.WEEK" passes. A refused drop is only logged, with no alert.
void WeekFileExchange::handleWeekFileDrop(const QList<QUrl> &urls, const std::optional<FileTimeline> &selectedYear)
{
    if (!selectedYear) {
        qCInfo(lcWeekFiles).noquote() << QStringLiteral("[Drop] No year selected to import .week file into.");
        return;
    }
    if (urls.isEmpty() || !urls.constFirst().isLocalFile()) {
        qCInfo(lcWeekFiles).noquote() << QStringLiteral("[Drop] No valid file provider found for .week drop.");
        return;
    }
    const QString path = urls.constFirst().toLocalFile();
    if (QFileInfo(path).suffix().toLower() != QLatin1String("week")) {
        qCInfo(lcWeekFiles).noquote() << QStringLiteral("[Drop] Dropped file is not a .week file: ")
                + QFileInfo(path).fileName();
        return;
    }
    processDroppedWeekFile(path, *selectedYear);
}

void WeekFileExchange::processDroppedWeekFile(const QString &path, const FileTimeline &year)
{
    qCInfo(lcWeekFiles).noquote() << QStringLiteral("[Drop] Processing dropped .week file: ") + path;
    readOnWorker(Origin::Drop, path, year);
}

// Behaves like handleImportSaveResult; only the log prefix differs.
void WeekFileExchange::handleDropSaveResult(const std::optional<CardFileContent> &saved, const FileTimeline &year)
{
    if (!saved) {
        qCWarning(lcWeekFiles).noquote() << QStringLiteral("[Drop] Failed to save imported card via fileDataManager.");
        return;
    }
    qCInfo(lcWeekFiles).noquote() << QStringLiteral("[Drop] Imported and saved card: ") + uuidText(saved->id)
            + QStringLiteral(" to ") + year.name;
    emit importedCardSaved(*saved);
}

// The dialog title carries the week number, and the suggested name comes from
// WeekFile::defaultFileName, for example "2025_7.week". A cancelled dialog writes nothing.
void WeekFileExchange::exportWeekWithSavePanel(const CardFileContent &card, const WeekCalendar &calendar,
                                               QWidget *parent)
{
    const QString title = LocalizationManager::shared()->localizedString(TranslationKey::downloadWeek,
                                                                         qint64(calendar.weekOfYear(card.timestamp)));
    const QString path = Dialogs::current().saveFile(parent, title, WeekFile::defaultFileName(card.timestamp, calendar),
                                                     QString::fromLatin1(WeekFile::suffix));
    if (path.isEmpty())
        return;
    writeWeekFile(path, card);
}

// Errors go only to the log; exportWeekWithSavePanel does not use the returned bool.
bool WeekFileExchange::writeWeekFile(const QString &path, const CardFileContent &card)
{
    QString error;
    if (!WeekFile::write(path, card, &error)) {
        qCWarning(lcWeekFiles).noquote() << QStringLiteral("Error exporting week file: ") + error;
        return false;
    }
    qCInfo(lcWeekFiles).noquote() << QStringLiteral("Week file exported to: ") + path;
    return true;
}
