#pragma once

#include <QObject>
#include <optional>

class QGraphicsView;
class QWheelEvent;

// Scroll capture over the content scene: an event filter on the view's viewport
// that claims scroll-wheel events and nothing else. Clicks, drags, drops and
// pointer movement pass on to the scene as if the filter were not there; every
// wheel event over the content becomes one delta on scrolled(), except over an
// editor of the scene that can scroll its own text, which keeps its wheel.
class ScrollCatcher : public QObject
{
    Q_OBJECT

public:
    explicit ScrollCatcher(QGraphicsView *view);

    // The vertical delta of a wheel event: the pixel delta of precise devices,
    // else the wheel's angle in degrees (15 for one notch). Positive when the
    // wheel turns away from the user. Nothing when the event carries no number.
    static std::optional<double> verticalDelta(const QWheelEvent *event);

    // True when the wheel event over the view's point belongs to a scrollable
    // editor inside the scene (a text that overflows its editor).
    static bool belongsToScrollableEditor(QGraphicsView *view, const QWheelEvent *event);

signals:
    void scrolled(double delta);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QGraphicsView *m_view;
};
