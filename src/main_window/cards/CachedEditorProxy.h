#pragma once

#include <QGraphicsProxyWidget>
#include <QImage>
#include <QTransform>

// Holds the notes editor in the scene. While the editor has no keyboard focus
// and no pointer over it, it is drawn from an image of its last rendering, so
// repaints of the window (the grain, the clouds) do not lay it out and draw it
// again. Any change to the text, the scroll position or the size drops that
// image; with focus or the pointer on it, the live editor is drawn.
class CachedEditorProxy : public QGraphicsProxyWidget
{
    Q_OBJECT

public:
    explicit CachedEditorProxy(QGraphicsItem *parent = nullptr);

    // Sets the widget and follows the changes that alter how it looks.
    void setEditor(class QAbstractScrollArea *editor);
    void dropCachedImage();
    bool hasCachedImage() const { return m_imageValid; }

    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void hoverEnterEvent(QGraphicsSceneHoverEvent *event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent *event) override;

private:
    bool drawsLive() const;

    // Followed through hover events: asking where the pointer is costs a round
    // trip to the display server on every paint.
    bool m_hovered = false;
    // The image's memory is kept when it is dropped: the next rendering of the
    // same size paints into it instead of faulting in new pages.
    QImage m_image;
    bool m_imageValid = false;
    QTransform m_imageTransform;
    QPointF m_imageOrigin;
    QRectF m_imageRect;
};
