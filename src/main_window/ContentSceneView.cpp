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
#include <algorithm>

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
    // Sky blue at the top fading to white at the bottom. The gradient is the same
    // along a row and only changes with the view's size. The decorations repaint
    // the view several times a second: from the second paint at a size on, the
    // sky is copied in bands from an image made once. The first paint at a size
    // (the window opening, a step of a resize) fills its rows directly instead,
    // rather than wait for a window-sized image to be made first.
    const QRectF scene = sceneRect();
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (scene.size() * ratio).toSize();
    if (pixels.isEmpty())
        return;
    if (m_skyColumn.height() != pixels.height() || m_skyColumn.devicePixelRatio() != ratio) {
        m_skyColumn = skyColumn(pixels.height(), ratio, scene.height());
        m_sky = QImage();
        m_skyPaintedSize = QSize();
    }
    if ((m_sky.size() != pixels || m_sky.devicePixelRatio() != ratio) && m_skyPaintedSize == pixels)
        m_sky = skyImage(m_skyColumn, pixels.width());
    if (m_sky.size() == pixels) {
        BandedPainting::drawImage(*painter, scene.topLeft(), m_sky, rect);
        return;
    }
    painter->save();
    painter->setClipRect(rect, Qt::IntersectClip);
    m_skyPaintedSize = pixels;
    // Row by row in the viewport's device pixels, one fill for each run of
    // rows of one colour.
    const QTransform toViewport = painter->worldTransform();
    const QRectF exposed = toViewport.mapRect(rect).intersected(toViewport.mapRect(scene));
    const QRect device = QRectF(exposed.topLeft() * ratio, exposed.size() * ratio).toAlignedRect();
    const int top = int(std::lround(toViewport.map(scene.topLeft()).y() * ratio));
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setWorldTransform(QTransform::fromScale(1 / ratio, 1 / ratio));
    const auto colourOfRow = [&](int y) {
        return m_skyColumn.pixel(0, std::clamp(y - top, 0, m_skyColumn.height() - 1));
    };
    for (int y = device.top(); y <= device.bottom();) {
        const QRgb colour = colourOfRow(y);
        int end = y + 1;
        while (end <= device.bottom() && colourOfRow(end) == colour)
            ++end;
        painter->fillRect(QRect(device.left(), y, device.width(), end - y), QColor(colour));
        y = end;
    }
    painter->restore();
}

QImage ContentSceneView::skyColumn(int rows, qreal ratio, qreal height)
{
    // One column of the sky, painted as the gradient paints every column.
    QImage column(1, rows, QImage::Format_RGB32);
    column.setDevicePixelRatio(ratio);
    QPainter painter(&column);
    QLinearGradient gradient(QPointF(0, 0), QPointF(0, height));
    gradient.setColorAt(0.0, colorFromHex(u"87CEEB"));
    gradient.setColorAt(1.0, Qt::white);
    painter.fillRect(QRectF(0, 0, 1 / ratio, height), gradient);
    painter.end();
    return column;
}

QImage ContentSceneView::skyImage(const QImage &column, int width)
{
    // Each row filled with its colour: the same pixels as the gradient painted
    // over the whole image, at a fraction of the work.
    QImage sky(width, column.height(), QImage::Format_RGB32);
    sky.setDevicePixelRatio(column.devicePixelRatio());
    for (int y = 0; y < column.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(sky.scanLine(y));
        std::fill_n(line, width, column.pixel(0, y));
    }
    return sky;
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
