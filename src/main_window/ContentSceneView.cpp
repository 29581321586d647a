#include "ContentSceneView.h"

#include "BandedPainting.h"
#include "ColorFromHex.h"

#include <QDragEnterEvent>
#include <QGraphicsScene>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

ContentSceneView::ContentSceneView(QGraphicsScene *scene, QWidget *parent) : QGraphicsView(scene, parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
    setViewportUpdateMode(QGraphicsView::SmartViewportUpdate);
    setCacheMode(QGraphicsView::CacheNone);
    // The sky covers the whole viewport, so the viewport is not filled with its
    // palette first.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setTransformationAnchor(QGraphicsView::NoAnchor);
    setResizeAnchor(QGraphicsView::NoAnchor);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    setSceneRect(0, 0, 0, 0);
}

bool ContentSceneView::event(QEvent *event)
{
    // Without a frame or scroll bars the viewport covers the whole view, and the
    // view's own paint event (the frame's) would only set up a painter for
    // nothing; the decorations cause one with every frame under the top bar.
    if (event->type() == QEvent::Paint && frameShape() == QFrame::NoFrame)
        return true;
    return QGraphicsView::event(event);
}

void ContentSceneView::resizeEvent(QResizeEvent *event)
{
    QGraphicsView::resizeEvent(event);
    const QSizeF size = viewport()->size();
    setSceneRect(QRectF(QPointF(0, 0), size));
    if (scene())
        scene()->setSceneRect(QRectF(QPointF(0, 0), size));
    horizontalScrollBar()->setValue(0);
    verticalScrollBar()->setValue(0);
    emit sceneSizeChanged(size);
}

void ContentSceneView::drawBackground(QPainter *painter, const QRectF &rect)
{
    // Sky blue at the top fading to white at the bottom. It only changes with the
    // view's size, and the decorations repaint the view several times a second: from
    // the second paint at a size on, it is copied in bands from an image painted once.
    // The first paint (the window opening) fills the gradient directly rather than
    // wait for a window-sized image to be made first.
    const QRectF scene = sceneRect();
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (scene.size() * ratio).toSize();
    const auto fillSky = [&scene](QPainter &target, const QRectF &area) {
        QLinearGradient gradient(QPointF(0, 0), QPointF(0, scene.height()));
        gradient.setColorAt(0.0, colorFromHex(u"87CEEB"));
        gradient.setColorAt(1.0, Qt::white);
        target.fillRect(area, gradient);
    };
    bool cached = !pixels.isEmpty() && m_sky.size() == pixels && m_sky.devicePixelRatio() == ratio;
    if (!cached && !pixels.isEmpty() && m_skyPaintedSize == pixels) {
        m_sky = QImage(pixels, QImage::Format_RGB32);
        m_sky.setDevicePixelRatio(ratio);
        QPainter sky(&m_sky);
        fillSky(sky, QRectF(QPointF(0, 0), scene.size()));
        cached = true;
    }
    if (!cached) {
        m_skyPaintedSize = pixels;
        m_sky = QImage();
        painter->save();
        painter->translate(scene.topLeft());
        fillSky(*painter, rect.translated(-scene.topLeft()));
        painter->restore();
        return;
    }
    painter->save();
    painter->setClipRect(rect, Qt::IntersectClip);
    BandedPainting::drawImage(*painter, scene.topLeft(), m_sky, rect);
    painter->restore();
}

void ContentSceneView::keyPressEvent(QKeyEvent *event)
{
    // A focused scene item (the notes editor) keeps its arrow keys.
    const bool itemHasFocus = scene() && scene()->focusItem();
    if (!itemHasFocus && event->key() == Qt::Key_Down) {
        emit keyStepRequested(downArrowDelta);
        event->accept();
        return;
    }
    if (!itemHasFocus && event->key() == Qt::Key_Up) {
        emit keyStepRequested(upArrowDelta);
        event->accept();
        return;
    }
    QGraphicsView::keyPressEvent(event);
}

void ContentSceneView::wheelEvent(QWheelEvent *event)
{
    // Only wheel events that the scroll capture left to a scene item (an
    // overflowing notes editor) get here. They end here too: an editor at the end
    // of its text must not turn the rest of the gesture into card steps.
    QGraphicsView::wheelEvent(event);
    event->accept();
}

void ContentSceneView::setWindowDropHover(bool hovering)
{
    if (m_windowDropHover == hovering)
        return;
    m_windowDropHover = hovering;
    emit windowDropHoverChanged(hovering);
}

void ContentSceneView::dragEnterEvent(QDragEnterEvent *event)
{
    QGraphicsView::dragEnterEvent(event);
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        setWindowDropHover(true);
    }
}

void ContentSceneView::dragMoveEvent(QDragMoveEvent *event)
{
    QGraphicsView::dragMoveEvent(event);
    if (event->isAccepted()) {
        // An item of the scene (a card taking a picture) wants this drop.
        setWindowDropHover(false);
        return;
    }
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        setWindowDropHover(true);
    }
}

void ContentSceneView::dragLeaveEvent(QDragLeaveEvent *event)
{
    QGraphicsView::dragLeaveEvent(event);
    setWindowDropHover(false);
}

void ContentSceneView::dropEvent(QDropEvent *event)
{
    if (m_windowDropHover && event->mimeData()->hasUrls()) {
        setWindowDropHover(false);
        const QList<QUrl> urls = event->mimeData()->urls();
        event->acceptProposedAction();
        emit windowFilesDropped(urls);
        return;
    }
    setWindowDropHover(false);
    QGraphicsView::dropEvent(event);
}
