#include "YearTabStrip.h"

#include "FirstFrame.h"

#include <QScrollBar>
#include <QWheelEvent>

YearTabStrip::YearTabStrip(QWidget *parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The row is sized by relayout(): as wide as its tabs, at least as wide as the view.
    setWidgetResizable(false);
    setAlignment(Qt::AlignCenter);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));

    m_row = new QWidget;
    m_row->setAutoFillBackground(false);
    m_row->setAttribute(Qt::WA_TranslucentBackground);
    // A tab whose size changes (renaming, the shared caption) asks its row to lay out again.
    m_row->installEventFilter(this);
    setWidget(m_row);
    // setWidget() turns the row's background filling on again: Qt would then
    // take the transparent row for opaque and leave the scene beneath it
    // unpainted.
    m_row->setAutoFillBackground(false);
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, &YearTabStrip::makeTabsInView);
}

bool YearTabStrip::event(QEvent *event)
{
    // No frame and a transparent background: the strip's own paint event would
    // draw nothing, and the clouds passing beneath cause one with every frame.
    if (event->type() == QEvent::Paint && frameShape() == QFrame::NoFrame)
        return true;
    return QScrollArea::event(event);
}

FileTimelineTabView *YearTabStrip::makeTab(const FileTimeline &timeline, bool active)
{
    auto *tab = new FileTimelineTabView(timeline, active, m_row);
    tab->setSignedIn(m_signedIn);
    tab->setSharedStatusLookup(m_lookup);
    tab->setDragHandler(m_dragHandler);
    // Each tab sends its year as it is at the time: the tab outlives renames.
    connect(tab, &FileTimelineTabView::selectRequested, this, &YearTabStrip::selectRequested);
    connect(tab, &FileTimelineTabView::renameRequested, this, &YearTabStrip::renameRequested);
    connect(tab, &FileTimelineTabView::shareRequested, this, &YearTabStrip::shareRequested);
    connect(tab, &FileTimelineTabView::editingEnded, this, &YearTabStrip::editingEnded);
    return tab;
}

void YearTabStrip::setTimelines(const QList<FileTimeline> &timelines, const std::optional<QUuid> &selectedId)
{
    // The store's list is taken as it is (shared, not copied) unless a year
    // appears twice; then only its first place counts.
    m_indexOf.clear();
    m_indexOf.reserve(timelines.size());
    bool repeated = false;
    for (qsizetype i = 0; i < timelines.size() && !repeated; ++i) {
        const qsizetype before = m_indexOf.size();
        m_indexOf.insert(timelines.at(i).id, i);
        repeated = m_indexOf.size() == before;
    }
    if (!repeated) {
        m_timelines = timelines;
    } else {
        m_timelines.clear();
        m_indexOf.clear();
        m_timelines.reserve(timelines.size());
        for (const FileTimeline &timeline : timelines) {
            if (m_indexOf.contains(timeline.id))
                continue;
            m_indexOf.insert(timeline.id, m_timelines.size());
            m_timelines.append(timeline);
        }
    }
    m_selectedId = selectedId;
    for (auto it = m_tabs.begin(); it != m_tabs.end();) {
        const auto index = m_indexOf.constFind(it.key());
        if (index == m_indexOf.cend()) {
            // Years that are gone take their tabs with them.
            it.value()->hide();
            it.value()->deleteLater();
            it = m_tabs.erase(it);
            continue;
        }
        it.value()->setTimeline(m_timelines.at(*index));
        it.value()->setActive(selectedId && *selectedId == it.key());
        ++it;
    }
    relayout();
}

bool YearTabStrip::deferringFarWidths() const
{
    return !m_measureEveryWidth && FirstFrame::isPending();
}

void YearTabStrip::relayout()
{
    if (m_relayingOut)
        return;
    m_relayingOut = true;
    const QFontMetrics metrics(FileTimelineTabView::nameFont(m_row->font()));
    const qsizetype n = m_timelines.size();
    m_x.resize(n);
    m_width.resize(n);
    // Until the window's first frame, the names of tabs well beyond any that
    // are made now are not measured (thousands of years would keep the frame
    // waiting): they take the mean width for the moment, and are measured
    // once the frame is shown, or before any of them is made.
    const bool deferFar = deferringFarWidths();
    const int measuredUpTo = horizontalScrollBar()->value() + 3 * std::max(1, viewport()->width());
    qint64 measuredWidths = 0;
    qsizetype measuredCount = 0;
    m_firstEstimated = -1;
    int x = rowMargin;
    for (qsizetype i = 0; i < n; ++i) {
        const FileTimeline &timeline = m_timelines.at(i);
        int width = 0;
        if (FileTimelineTabView *tab = m_tabs.value(timeline.id)) {
            width = tab->sizeHint().width();
        } else if (deferFar && x > measuredUpTo && measuredCount > 0) {
            const auto known = m_restingWidths.constFind(timeline.name);
            if (known != m_restingWidths.cend()) {
                width = *known;
            } else {
                width = int(measuredWidths / measuredCount);
                if (m_firstEstimated < 0)
                    m_firstEstimated = i;
            }
        } else {
            auto known = m_restingWidths.constFind(timeline.name);
            if (known == m_restingWidths.cend())
                known =
                    m_restingWidths.insert(timeline.name, FileTimelineTabView::restingWidth(timeline.name, metrics));
            width = *known;
        }
        if (m_firstEstimated < 0) {
            measuredWidths += width;
            ++measuredCount;
        }
        m_x[i] = x;
        m_width[i] = width;
        x += width + tabSpacing;
    }
    const int content = (n > 0 ? x - tabSpacing : rowMargin) + rowMargin;
    const int rowWidth = std::max(content, viewport()->width());
    // Tabs that fit are centred.
    const int offset = (rowWidth - content) / 2;
    for (qsizetype i = 0; offset > 0 && i < n; ++i)
        m_x[i] += offset;
    m_row->resize(rowWidth, std::max(viewport()->height(), 0));
    for (auto it = m_tabs.cbegin(); it != m_tabs.cend(); ++it)
        placeTab(m_indexOf.value(it.key()), it.value());
    m_relayingOut = false;
    if (m_firstEstimated >= 0 && !m_measuringAfterFirstFrame) {
        m_measuringAfterFirstFrame = true;
        FirstFrame::whenShown(this, [this] {
            m_measuringAfterFirstFrame = false;
            measureEveryWidth();
        });
    }
    makeTabsInView();
}

void YearTabStrip::measureEveryWidth()
{
    m_measureEveryWidth = true;
    if (m_firstEstimated >= 0)
        relayout();
}

void YearTabStrip::placeTab(qsizetype index, FileTimelineTabView *tab) const
{
    const int height = tab->sizeHint().height();
    tab->setGeometry(m_x.at(index), std::max(0, (m_row->height() - height) / 2), m_width.at(index), height);
}

void YearTabStrip::makeTabsInView()
{
    if (m_relayingOut)
        return;
    const int left = horizontalScrollBar()->value();
    const int view = std::max(1, viewport()->width());
    // Tabs within a view's width on either side are made ahead of scrolling;
    // tabs further than two views' widths away are let go.
    const auto farAway = [&](qsizetype index) {
        return m_x.at(index) + m_width.at(index) < left - 2 * view || m_x.at(index) > left + 3 * view;
    };
    for (auto it = m_tabs.begin(); it != m_tabs.end();) {
        if (farAway(m_indexOf.value(it.key())) && !it.value()->isEditing()) {
            it.value()->hide();
            it.value()->deleteLater();
            it = m_tabs.erase(it);
        } else {
            ++it;
        }
    }
    // Tabs about to be made whose places are not exact yet: every name is measured first.
    if (m_firstEstimated >= 0 && m_x.at(m_firstEstimated) <= left + 2 * view) {
        measureEveryWidth();
        return;
    }
    const qsizetype n = m_timelines.size();
    qsizetype first = 0;
    qsizetype last = n;
    // The first tab that ends right of the near left edge (positions grow along the row).
    while (first < last) {
        const qsizetype middle = (first + last) / 2;
        if (m_x.at(middle) + m_width.at(middle) < left - view)
            first = middle + 1;
        else
            last = middle;
    }
    for (qsizetype i = first; i < n && m_x.at(i) <= left + 2 * view; ++i)
        tabAt(i);
}

FileTimelineTabView *YearTabStrip::tabAt(qsizetype index)
{
    if (m_firstEstimated >= 0 && index >= m_firstEstimated)
        measureEveryWidth();
    const FileTimeline &timeline = m_timelines.at(index);
    if (FileTimelineTabView *tab = m_tabs.value(timeline.id))
        return tab;
    FileTimelineTabView *tab = makeTab(timeline, m_selectedId && *m_selectedId == timeline.id);
    m_tabs.insert(timeline.id, tab);
    placeTab(index, tab);
    tab->show();
    return tab;
}

FileTimelineTabView *YearTabStrip::tab(const QUuid &id)
{
    const auto index = m_indexOf.constFind(id);
    return index == m_indexOf.cend() ? nullptr : tabAt(*index);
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

void YearTabStrip::setDragHandler(YearTabDragHandler *handler)
{
    m_dragHandler = handler;
    for (FileTimelineTabView *tab : std::as_const(m_tabs))
        tab->setDragHandler(handler);
}

void YearTabStrip::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    relayout();
}

bool YearTabStrip::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_row && event->type() == QEvent::LayoutRequest)
        relayout();
    return QScrollArea::eventFilter(watched, event);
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
