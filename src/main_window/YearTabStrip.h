#pragma once

#include "FileTimeline.h"
#include "FileTimelineTabView.h"

#include <QHash>
#include <QScrollArea>
#include <QUuid>
#include <functional>
#include <optional>

class QHBoxLayout;

// The row of year tabs of the wide top bar, in the store's order, scrolling
// sideways when the tabs do not fit and centred when they do. It keeps one tab
// per year id: a tab is made when its year appears, updated in place while the
// year stays and removed when the year goes. The strip keeps its own wheel.
class YearTabStrip : public QScrollArea
{
    Q_OBJECT

public:
    explicit YearTabStrip(QWidget *parent = nullptr);

    // Actions for every tab, each with the tab's year as it is at the time.
    std::function<void(const FileTimeline &)> onSelect;
    std::function<void(const FileTimeline &, const QString &)> onRename;
    std::function<void(const FileTimeline &)> onShare;
    std::function<QMimeData *(const FileTimeline &)> onDragStart;
    std::function<void()> onDragEnd;
    std::function<bool(const FileTimeline &)> onDrop;
    std::function<void()> onEditingEnded;

    void setTimelines(const QList<FileTimeline> &timelines, const std::optional<QUuid> &selectedId);
    void setSignedIn(bool signedIn);
    void setSharedStatusLookup(FileTimelineTabView::SharedStatusLookup lookup);

    FileTimelineTabView *tab(const QUuid &id) const { return m_tabs.value(id); }
    QList<FileTimelineTabView *> tabsInOrder() const;

protected:
    void wheelEvent(QWheelEvent *event) override;

private:
    FileTimelineTabView *makeTab(const FileTimeline &timeline, bool active);

    QWidget *m_row = nullptr;
    QHBoxLayout *m_layout = nullptr;
    QHash<QUuid, FileTimelineTabView *> m_tabs;
    QList<QUuid> m_order;
    bool m_signedIn = false;
    FileTimelineTabView::SharedStatusLookup m_lookup;
};
