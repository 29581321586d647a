/*
 * Keeps a transparent overlay's mask equal to the union of its visible child widgets' geometries.
 * Child-added, child-removed, layout-request, resize and show events on the layer, and move,
 * resize, show and hide events filtered from each direct child, all lead to updateMask. updateMask
 * either sets that region as the mask or makes the whole layer transparent to the mouse.
 */
#include "PassThroughWidget.h"

#include <QChildEvent>
#include <QTimer>

PassThroughWidget::PassThroughWidget(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    scheduleMaskUpdate();
}

QRegion PassThroughWidget::claimedRegion() const
{
    QRegion region;
    for (QObject *child : children()) {
        auto *widget = qobject_cast<QWidget *>(child);
        // isVisibleTo(this) judges visibility relative to the layer, so children count even while
        // the layer itself is hidden; geometry() is already in layer coordinates.
        if (widget && !widget->isWindow() && widget->isVisibleTo(this))
            region += widget->geometry();
    }
    return region;
}

bool PassThroughWidget::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ChildAdded:
        // Each new child widget gets this filter, so its own moves and visibility changes reach
        // eventFilter.
        if (auto *widget = qobject_cast<QWidget *>(static_cast<QChildEvent *>(event)->child()))
            widget->installEventFilter(this);
        scheduleMaskUpdate();
        break;
    case QEvent::ChildRemoved:
    case QEvent::LayoutRequest:
    case QEvent::Resize:
    case QEvent::Show:
        scheduleMaskUpdate();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

bool PassThroughWidget::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        // A removed child keeps the filter; checking the parent stops its events from touching the
        // mask.
        if (watched->parent() == this)
            updateMask();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void PassThroughWidget::scheduleMaskUpdate()
{
    updateMask();
    // The flag coalesces requests: many events in one pass queue a single deferred update.
    if (m_updateScheduled)
        return;
    // Layouts place the children after this event; look again once they have.
    m_updateScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_updateScheduled = false;
        updateMask();
    });
}

void PassThroughWidget::updateMask()
{
    const QRegion region = claimedRegion();
    // An empty mask would mean "no mask" (the whole widget); a layer without
    // visible children claims nothing, so it is hidden from hit-testing instead.
    if (region.isEmpty()) {
        setAttribute(Qt::WA_TransparentForMouseEvents, true);
        clearMask();
        return;
    }
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    // Comparing first avoids a setMask call on every event when nothing has moved.
    if (mask() != region)
        setMask(region);
}
