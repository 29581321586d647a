#pragma once

#include "FileTimeline.h"
#include "FileTimelineTabView.h"

#include <QHash>
#include <QList>
#include <QScrollArea>
#include <QUuid>
#include <optional>

// The row of year tabs of the wide top bar, in the store's order, scrolling
// sideways when the tabs do not fit and centred when they do. The strip places
// every year, but makes tab widgets only for the years in view and near it (a
// storage folder may hold thousands of years): a tab is made when its year
// comes near the view, updated in place while the year stays, and let go when
// the year goes or has been scrolled far out of view (never while it is being
// renamed). tab() makes the tab of any listed year on demand. The strip keeps
// its own wheel.
class YearTabStrip : public QScrollArea
{
    Q_OBJECT

public:
    static constexpr int rowMargin = 16;
    static constexpr int tabSpacing = 8;

    explicit YearTabStrip(QWidget *parent = nullptr);

    void setTimelines(const QList<FileTimeline> &timelines, const std::optional<QUuid> &selectedId);
    void setSignedIn(bool signedIn);
    void setSharedStatusLookup(FileTimelineTabView::SharedStatusLookup lookup);
    // Given to every tab, those made later too.
    void setDragHandler(YearTabDragHandler *handler);

    // The tab of a listed year (made now when it was not); null for other ids.
    FileTimelineTabView *tab(const QUuid &id);

signals:
    // The signals of every tab, passed on as they come.
    void selectRequested(const FileTimeline &year);
    void renameRequested(const FileTimeline &year, const QString &newName);
    void shareRequested(const FileTimeline &year);
    void editingEnded();

protected:
    bool event(QEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    FileTimelineTabView *makeTab(const FileTimeline &timeline, bool active);
    FileTimelineTabView *tabAt(qsizetype index);
    // Places every year and sizes the row, then makes the tabs in view.
    void relayout();
    void makeTabsInView();
    void placeTab(qsizetype index, FileTimelineTabView *tab) const;
    bool deferringFarWidths() const;
    // Measures the names whose widths were only estimated, and lays out again.
    void measureEveryWidth();

    QWidget *m_row = nullptr;
    // The listed years in order, and where each lies in the row.
    QList<FileTimeline> m_timelines;
    QHash<QUuid, qsizetype> m_indexOf;
    QList<int> m_x;
    QList<int> m_width;
    std::optional<QUuid> m_selectedId;
    // Widths of tabs not made yet, by name.
    QHash<QString, int> m_restingWidths;
    QHash<QUuid, FileTimelineTabView *> m_tabs;
    bool m_relayingOut = false;
    // The first tab placed with an estimated width (-1: every width is exact).
    qsizetype m_firstEstimated = -1;
    bool m_measureEveryWidth = false;
    bool m_measuringAfterFirstFrame = false;
    bool m_signedIn = false;
    FileTimelineTabView::SharedStatusLookup m_lookup;
    YearTabDragHandler *m_dragHandler = nullptr;
};
