#pragma once

#include "FileTimeline.h"
#include "LayoutBreakpoint.h"
#include "PassThroughWidget.h"

#include <QList>
#include <optional>

class QLabel;
class QMenu;
class QToolButton;
class YearPickerButton;
class YearTabStrip;

// The row of controls above the cards: in the middle the year area (the year
// tabs when the bar is at least LayoutBreakpoint::narrowWidthLimit wide, else the compact year
// picker, or the grey "No Years" text while no year is selected), at the right
// the "•••" year actions menu. It keeps no state of its own beyond what the
// window last gave it, and calls the window back through its signals.
class TopBarView : public PassThroughWidget
{
    Q_OBJECT

public:
    static constexpr int barTop = 24;
    static constexpr int barHeight = 24;
    static constexpr int leadingSpace = 76;
    static constexpr int trailingSpace = 2;
    static constexpr int totalHeight = 72;

    explicit TopBarView(QWidget *parent = nullptr);

    void setYears(const QList<FileTimeline> &timelines, const std::optional<FileTimeline> &selectedYear);
    bool isWide() const { return !LayoutBreakpoint::isNarrow(width()); }

    YearTabStrip *tabStrip() const { return m_tabStrip; }
    YearPickerButton *yearPicker() const { return m_yearPicker; }

    // The year picker's menu as it is when opened (filled from the current years).
    QMenu *yearPickerMenu() const;
    void rebuildActionsMenu();
    void rebuildYearPickerMenu();

signals:
    void yearChosen(const FileTimeline &year);
    void addYearRequested();
    void renameYearRequested(const FileTimeline &year);
    void deleteYearRequested(const FileTimeline &year);
    void settingsRequested();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateYearArea();
    void layoutChildren();

    QList<FileTimeline> m_timelines;
    std::optional<FileTimeline> m_selectedYear;
    YearTabStrip *m_tabStrip = nullptr;
    YearPickerButton *m_yearPicker = nullptr;
    QLabel *m_noYearLabel = nullptr;
    QToolButton *m_actionsButton = nullptr;
};
