#include "YearTabStrip.h"

#include <QHBoxLayout>
#include <QScrollBar>
#include <QSet>
#include <QWheelEvent>

YearTabStrip::YearTabStrip(QWidget *parent)
    : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    setAlignment(Qt::AlignCenter);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));

    m_row = new QWidget;
    m_row->setAutoFillBackground(false);
    m_row->setAttribute(Qt::WA_TranslucentBackground);
    m_layout = new QHBoxLayout(m_row);
    m_layout->setContentsMargins(16, 0, 16, 0);
    m_layout->setSpacing(8);
    m_layout->addStretch(1);
    m_layout->addStretch(1);
    setWidget(m_row);
}

FileTimelineTabView *YearTabStrip::makeTab(const FileTimeline &timeline, bool active)
{
    auto *tab = new FileTimelineTabView(timeline, active, m_row);
    tab->setSignedIn(m_signedIn);
    tab->setSharedStatusLookup(m_lookup);
    // Each action reads the tab's year when it runs: the tab outlives renames.
    tab->onSelect = [this, tab] {
        if (onSelect)
            onSelect(tab->timeline());
    };
    tab->onRename = [this, tab](const QString &name) {
        if (onRename)
            onRename(tab->timeline(), name);
    };
    tab->onShare = [this, tab] {
        if (onShare)
            onShare(tab->timeline());
    };
    tab->onDragStart = [this, tab]() -> QMimeData * { return onDragStart ? onDragStart(tab->timeline()) : nullptr; };
    tab->onDragEnd = [this] {
        if (onDragEnd)
            onDragEnd();
    };
    tab->onDrop = [this, tab] { return onDrop ? onDrop(tab->timeline()) : false; };
    tab->onEditingEnded = [this] {
        if (onEditingEnded)
            onEditingEnded();
    };
    return tab;
}

void YearTabStrip::setTimelines(const QList<FileTimeline> &timelines, const std::optional<QUuid> &selectedId)
{
    QList<QUuid> order;
    QSet<QUuid> listed;
    order.reserve(timelines.size());
    listed.reserve(timelines.size());
    for (const FileTimeline &timeline : timelines) {
        const bool active = selectedId && *selectedId == timeline.id;
        FileTimelineTabView *tab = m_tabs.value(timeline.id);
        if (tab) {
            tab->setTimeline(timeline);
            tab->setActive(active);
        } else {
            tab = makeTab(timeline, active);
            m_tabs.insert(timeline.id, tab);
        }
        if (!listed.contains(timeline.id)) {
            listed.insert(timeline.id);
            order.append(timeline.id);
        }
    }
    // Years that are gone take their tabs with them.
    for (auto it = m_tabs.begin(); it != m_tabs.end();) {
        if (!listed.contains(it.key())) {
            m_layout->removeWidget(it.value());
            it.value()->deleteLater();
            it.value()->hide();
            it = m_tabs.erase(it);
        } else {
            ++it;
        }
    }
    if (order != m_order) {
        // Re-seat the tabs in the new order between the two centring stretches.
        for (const QUuid &id : std::as_const(m_order))
            if (FileTimelineTabView *tab = m_tabs.value(id))
                m_layout->removeWidget(tab);
        for (const QUuid &id : std::as_const(order))
            if (FileTimelineTabView *tab = m_tabs.value(id))
                m_layout->insertWidget(m_layout->count() - 1, tab);
        m_order = order;
    }
    for (FileTimelineTabView *tab : std::as_const(m_tabs))
        tab->show();
    m_row->adjustSize();
}

QList<FileTimelineTabView *> YearTabStrip::tabsInOrder() const
{
    QList<FileTimelineTabView *> tabs;
    for (const QUuid &id : m_order)
        if (FileTimelineTabView *tab = m_tabs.value(id))
            tabs.append(tab);
    return tabs;
}

void YearTabStrip::setSignedIn(bool signedIn)
{
    m_signedIn = signedIn;
    for (FileTimelineTabView *tab : std::as_const(m_tabs))
        tab->setSignedIn(signedIn);
}

void YearTabStrip::setSharedStatusLookup(FileTimelineTabView::SharedStatusLookup lookup)
{
    m_lookup = lookup;
    for (FileTimelineTabView *tab : std::as_const(m_tabs))
        tab->setSharedStatusLookup(lookup);
}

void YearTabStrip::wheelEvent(QWheelEvent *event)
{
    // The strip keeps its wheel: either direction scrolls the row sideways.
    const QPoint angle = event->angleDelta();
    const QPoint pixels = event->pixelDelta();
    int delta = 0;
    if (!pixels.isNull())
        delta = std::abs(pixels.x()) > std::abs(pixels.y()) ? pixels.x() : pixels.y();
    else
        delta = (std::abs(angle.x()) > std::abs(angle.y()) ? angle.x() : angle.y()) / 4;
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() - delta);
    event->accept();
}
