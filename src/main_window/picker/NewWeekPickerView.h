#pragma once

#include "CardFileContent.h"
#include "FileTimeline.h"

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <optional>

class FileSystemDataManager;
class QHBoxLayout;
class QProgressBar;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class WeekHoverLabel;
class WeekTile;

// The new-card sheet's content: the year it works on (with a menu that gives the
// year another calendar year), the 52 weeks of the year with the filled weeks
// marked and the weeks still to come dimmed, and a footer that offers the year's
// archive once all 52 weeks are filled. Tapping a free week creates its card.
//
// All week arithmetic goes through the store's calendar: a week's card is dated
// on that week's Monday; a week counts as filled when a card's (week-based year,
// week) is (the year, that week); a week is in the future when its (year, week)
// comes after today's.
class NewWeekPickerView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int weeksShown = 52;
    static constexpr int firstMenuYear = 1970;
    static constexpr int exportProgressSteps = 1000;

    NewWeekPickerView(const FileTimeline &timeline, FileSystemDataManager *store, QWidget *parent = nullptr);

    FileTimeline timeline() const { return m_timeline; }
    int currentSystemYear() const { return m_currentSystemYear; }
    int currentSystemWeek() const { return m_currentSystemWeek; }

    std::optional<QDateTime> dateForWeek(int week, int year) const;
    QSet<int> filledWeeks() const;
    bool isFutureWeek(int week) const;
    bool isYearComplete() const;
    QList<int> menuYears() const;

    WeekTile *tile(int week) const;
    bool isExporting() const { return m_exporting; }

public slots:
    void createCardForWeek(int week);
    void changeTimelineYear(int year);
    void handleWeekHover(bool hovering, int week);
    void exportYearWithSavePanel();
    // Builds and writes the archive on a worker; exportFinished tells the outcome.
    void exportYearAsZip(const QString &destination);
    void dismissPicker();

signals:
    void cardCreated(const CardFileContent &card);
    void timelineYearChanged(const FileTimeline &timeline);
    void dismissRequested();
    void exportFinished(bool exported);

private:
    // The sheet's parts, made once by the constructor.
    QHBoxLayout *makeHeader();
    QScrollArea *makeWeekGrid();
    void addFooter(QVBoxLayout *layout);
    void finishCardCreation(const std::optional<CardFileContent> &saved);
    void alertCardNotAdded(int week, const CardFileContent &card);
    void handleTimelineYearChanged(const std::optional<FileTimeline> &updated);
    void refresh();
    void retranslate();
    QString shortDayMonth(const QDate &date) const;

    QPointer<FileSystemDataManager> m_store;
    FileTimeline m_timeline;
    int m_currentSystemYear = 0;
    int m_currentSystemWeek = 0;
    std::optional<int> m_hoverWeek;

    QToolButton *m_yearButton = nullptr;
    QToolButton *m_closeButton = nullptr;
    QList<WeekTile *> m_tiles;
    QWidget *m_gridArea = nullptr;
    WeekHoverLabel *m_hoverLabel = nullptr;
    QPushButton *m_exportButton = nullptr;
    QProgressBar *m_exportProgress = nullptr;
    bool m_exporting = false;
    QLabel *m_footerText = nullptr;
    QPushButton *m_footerLink = nullptr;
};
