#pragma once

#include "CardFileContent.h"
#include "FileTimeline.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <optional>

class FileSystemDataManager;
class QWidget;
class WeekCalendar;

// Single weeks in and out of the program as week files: the import command's open
// panel, files dropped on the window, and the export of one card through a save
// panel. Every imported week becomes a new card of a year. Outcomes are written to
// the log; nothing here shows an alert.
class WeekFileExchange : public QObject
{
    Q_OBJECT

public:
    WeekFileExchange(FileSystemDataManager *store, QWidget *dialogParent, QObject *parent = nullptr);

    // The upload command: an open panel, then the file's week moved into the year.
    void importWeekFile(const FileTimeline &year);
    void importWeekFileFrom(const QString &path, const FileTimeline &year);

    // Files dropped on the window: the first one, when it is a week file, becomes a
    // card of the year selected at the moment of the drop, with the file's own date.
    void handleWeekFileDrop(const QList<QUrl> &urls, const std::optional<FileTimeline> &selectedYear);
    void processDroppedWeekFile(const QString &path, const FileTimeline &year);
    int pendingDrops() const { return m_pendingDrops; }

    // The save panel for one card ("2025_7.week"), then the write.
    static void exportWeekWithSavePanel(const CardFileContent &card, const WeekCalendar &calendar, QWidget *parent);
    static bool writeWeekFile(const QString &path, const CardFileContent &card);

signals:
    // A week was imported; the window brings its card to the front.
    void importedCardSaved(const CardFileContent &card);

private:
    void handleImportSaveResult(const std::optional<CardFileContent> &saved, const FileTimeline &year);
    void handleDropSaveResult(const std::optional<CardFileContent> &saved, const FileTimeline &year);

    QPointer<FileSystemDataManager> m_store;
    QPointer<QWidget> m_dialogParent;
    int m_pendingDrops = 0;
};
