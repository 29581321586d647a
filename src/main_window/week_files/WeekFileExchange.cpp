#include "WeekFileExchange.h"

#include "Dialogs.h"
#include "FileSystemDataManager.h"
#include "LocalizationManager.h"
#include "Log.h"
#include "UuidText.h"
#include "WeekFile.h"

#include <QWidget>

#include <QFileInfo>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

namespace {

QString weekFileFilter()
{
    return QStringLiteral("Week files (*.week *.WEEK)");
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
    if (path.isEmpty())
        return;
    importWeekFileFrom(path, year);
}

void WeekFileExchange::importWeekFileFrom(const QString &path, const FileTimeline &year)
{
    if (!m_store)
        return;
    const WeekFile::ReadResult result = WeekFile::read(path);
    switch (result.failure) {
    case WeekFile::Failure::None:
        break;
    case WeekFile::Failure::Unreadable:
        plenwickLog(QStringLiteral("[Import] Error processing uploaded .week file ") + path + QStringLiteral(": ")
                    + result.errorText);
        return;
    case WeekFile::Failure::NotAnObject:
        plenwickLog(QStringLiteral("[Import] Could not deserialize week file JSON from ") + QFileInfo(path).fileName()
                    + QStringLiteral("."));
        return;
    case WeekFile::Failure::BadTimestamp:
        plenwickLog(QStringLiteral("[Import] Invalid week file JSON: Missing or malformed timestamp."));
        return;
    }

    const WeekFile::Record &record = *result.record;
    QDateTime date = record.timestamp;
    if (const std::optional<QDateTime> moved = WeekFile::moveIntoYear(record.timestamp, year.year, m_store->calendar()))
        date = *moved;
    else
        plenwickLog(QStringLiteral(
            "[Import] Could not adjust imported card's date to timeline year. Using original import date."));

    CardFileContent card;
    card.id = QUuid::createUuid();
    card.timestamp = date;
    card.notes = record.notes;
    QPointer<WeekFileExchange> self(this);
    m_store->saveCard(card, record.imageBytes, year, [self, year](std::optional<CardFileContent> saved) {
        if (self)
            self->handleImportSaveResult(saved, year);
        else if (!saved)
            plenwickLog(QStringLiteral("[Import] Failed to save imported card via fileDataManager."));
    });
}

void WeekFileExchange::handleImportSaveResult(const std::optional<CardFileContent> &saved, const FileTimeline &year)
{
    if (!saved) {
        plenwickLog(QStringLiteral("[Import] Failed to save imported card via fileDataManager."));
        return;
    }
    plenwickLog(QStringLiteral("[Import] Imported and saved card: ") + uuidText(saved->id) + QStringLiteral(" to ")
                + year.name);
    emit importedCardSaved(*saved);
}

void WeekFileExchange::handleWeekFileDrop(const QList<QUrl> &urls, const std::optional<FileTimeline> &selectedYear)
{
    if (!selectedYear) {
        plenwickLog(QStringLiteral("[Drop] No year selected to import .week file into."));
        return;
    }
    if (urls.isEmpty() || !urls.constFirst().isLocalFile()) {
        plenwickLog(QStringLiteral("[Drop] No valid file provider found for .week drop."));
        return;
    }
    const QString path = urls.constFirst().toLocalFile();
    if (QFileInfo(path).suffix().toLower() != QLatin1String("week")) {
        plenwickLog(QStringLiteral("[Drop] Dropped file is not a .week file: ") + QFileInfo(path).fileName());
        return;
    }
    processDroppedWeekFile(path, *selectedYear);
}

void WeekFileExchange::processDroppedWeekFile(const QString &path, const FileTimeline &year)
{
    plenwickLog(QStringLiteral("[Drop] Processing dropped .week file: ") + path);
    ++m_pendingDrops;
    // The file is read off the main thread; the card is saved back on it.
    auto *watcher = new QFutureWatcher<WeekFile::ReadResult>(this);
    connect(watcher, &QFutureWatcher<WeekFile::ReadResult>::finished, this, [this, watcher, path, year] {
        watcher->deleteLater();
        --m_pendingDrops;
        const WeekFile::ReadResult result = watcher->result();
        switch (result.failure) {
        case WeekFile::Failure::None:
            break;
        case WeekFile::Failure::Unreadable:
            plenwickLog(QStringLiteral("[Drop] Error processing dropped .week file ") + path + QStringLiteral(": ")
                        + result.errorText);
            return;
        case WeekFile::Failure::NotAnObject:
            plenwickLog(QStringLiteral("[Drop] Could not deserialize postcard JSON from ") + QFileInfo(path).fileName()
                        + QStringLiteral("."));
            return;
        case WeekFile::Failure::BadTimestamp:
            plenwickLog(QStringLiteral("[Drop] Invalid postcard JSON: Missing or malformed timestamp."));
            return;
        }
        if (!m_store)
            return;
        CardFileContent card;
        card.id = QUuid::createUuid();
        card.timestamp = result.record->timestamp;
        card.notes = result.record->notes;
        QPointer<WeekFileExchange> self(this);
        m_store->saveCard(card, result.record->imageBytes, year, [self, year](std::optional<CardFileContent> saved) {
            if (self)
                self->handleDropSaveResult(saved, year);
            else if (!saved)
                plenwickLog(QStringLiteral("[Drop] Failed to save imported card via fileDataManager."));
        });
    });
    watcher->setFuture(QtConcurrent::run([path] { return WeekFile::read(path); }));
}

void WeekFileExchange::handleDropSaveResult(const std::optional<CardFileContent> &saved, const FileTimeline &year)
{
    if (!saved) {
        plenwickLog(QStringLiteral("[Drop] Failed to save imported card via fileDataManager."));
        return;
    }
    plenwickLog(QStringLiteral("[Drop] Imported and saved card: ") + uuidText(saved->id) + QStringLiteral(" to ")
                + year.name);
    emit importedCardSaved(*saved);
}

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

bool WeekFileExchange::writeWeekFile(const QString &path, const CardFileContent &card)
{
    QString error;
    if (!WeekFile::write(path, card, &error)) {
        plenwickLog(QStringLiteral("Error exporting week file: ") + error);
        return false;
    }
    plenwickLog(QStringLiteral("Week file exported to: ") + path);
    return true;
}
