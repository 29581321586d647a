/*
 * Turns wheel events over a graphics view into scrolled() signals. The constructor installs the
 * filter on the view's viewport, where the wheel events arrive. eventFilter asks
 * belongsToScrollableEditor whether an embedded scrollable widget should keep the event; otherwise
 * it converts the event with verticalDelta, emits the result and consumes the event.
 */
#include "ScrollCatcher.h"

#include <QAbstractScrollArea>
#include <QGraphicsItem>
#include <QGraphicsProxyWidget>
#include <QGraphicsView>
#include <QScrollBar>
#include <QWheelEvent>
#include <cmath>

// Parented to the view, so the catcher is deleted together with it.
ScrollCatcher::ScrollCatcher(QGraphicsView *view) : QObject(view), m_view(view)
{
    view->viewport()->installEventFilter(this);
}

std::optional<double> ScrollCatcher::verticalDelta(const QWheelEvent *event)
{
    double delta = 0;
    if (!event->pixelDelta().isNull())
        delta = event->pixelDelta().y();
    else
        delta = event->angleDelta().y() / 8.0;
    if (std::isnan(delta))
        return std::nullopt;
    return delta;
}

bool ScrollCatcher::belongsToScrollableEditor(QGraphicsView *view, const QWheelEvent *event)
{
    const QPoint viewportPos = event->position().toPoint();
    // Walks from the topmost item under the point up through its parents; the first proxy that
    // holds a widget decides the answer.
    for (QGraphicsItem *item = view->itemAt(viewportPos); item; item = item->parentItem()) {
        if (!item->isWidget())
            continue;
        auto *proxy = qgraphicsitem_cast<QGraphicsProxyWidget *>(item);
        if (!proxy || !proxy->widget())
            continue;
        const QPointF scenePos = view->mapToScene(viewportPos);
        // Subtracting the sub-widget's offset turns proxy coordinates into the embedded widget's
        // own coordinates, as childAt expects.
        const QPoint widgetPos =
            proxy->mapFromScene(scenePos).toPoint() - proxy->subWidgetRect(proxy->widget()).topLeft().toPoint();
        QWidget *widget = proxy->widget()->childAt(widgetPos);
        if (!widget)
            widget = proxy->widget();
        for (; widget; widget = widget->parentWidget()) {
            if (auto *area = qobject_cast<QAbstractScrollArea *>(widget)) {
                const QScrollBar *bar = area->verticalScrollBar();
                // An area whose vertical bar has no range, such as minimum 0 and maximum 0, does
                // not keep the wheel.
                return bar && bar->maximum() > bar->minimum();
            }
            if (widget == proxy->widget())
                break;
        }
        return false;
    }
    return false;
}

bool ScrollCatcher::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Wheel)
        return QObject::eventFilter(watched, event);
    auto *wheel = static_cast<QWheelEvent *>(event);
    if (belongsToScrollableEditor(m_view, wheel))
        return false;
    if (const std::optional<double> delta = verticalDelta(wheel))
        emit scrolled(*delta);
    // The event is consumed even when no delta was emitted.
    wheel->accept();
    return true;
}
