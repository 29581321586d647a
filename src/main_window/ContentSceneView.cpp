#include "ContentSceneView.h"

#include "BandedPainting.h"
#include "ColorFromHex.h"

#include <QBackingStore>
#include <QDragEnterEvent>
#include <QGraphicsObject>
#include <QGraphicsScene>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMimeData>
#include <QPainter>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QScrollBar>
#include <QStyleOptionGraphicsItem>
#include <QWheelEvent>
#include <algorithm>
#include <cstring>
#include <utility>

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
    m_stale = viewport()->rect();
    emit sceneSizeChanged(size);
}

void ContentSceneView::setOverlay(QGraphicsObject *overlay)
{
    if (m_overlay || !overlay || !scene())
        return;
    m_overlay = overlay;
    overlay->setFlag(QGraphicsItem::ItemHasNoContents, true);
    m_stale = viewport()->rect();
    // Once something listens, the scene reports every change of its content
    // through this signal (also the items' own updates), with the rectangles
    // the view repaints for it; the view's own adjustment is added.
    connect(scene(), &QGraphicsScene::changed, this, [this](const QList<QRectF> &rects) {
        const QTransform toViewport = viewportTransform();
        for (const QRectF &rect : rects)
            m_stale += toViewport.mapRect(rect).toAlignedRect().adjusted(-2, -2, 2, 2);
        m_stale &= viewport()->rect();
    });
    viewport()->update();
}

void ContentSceneView::overlayChanged()
{
    m_overlayOnly = true;
    viewport()->update();
}

void ContentSceneView::scrollContentsBy(int dx, int dy)
{
    QGraphicsView::scrollContentsBy(dx, dy);
    m_stale = viewport()->rect();
}

void ContentSceneView::paintEvent(QPaintEvent *event)
{
    if (!m_overlay) {
        QGraphicsView::paintEvent(event);
        return;
    }
    const QRegion region = event->region();
    const qreal ratio = viewport()->devicePixelRatioF();

    // The kept image is read from and written to the window's backing store,
    // where this repaint goes; a repaint elsewhere (a grab) draws everything.
    QImage *target = nullptr;
    QPoint offset; // of the viewport in the backing store, device pixels
    {
        QPainter probe(viewport());
        QPaintDevice *device = probe.paintEngine() ? probe.paintEngine()->paintDevice() : nullptr;
        QBackingStore *store = viewport()->backingStore();
        if (device && store && device == store->paintDevice() && device->devType() == QInternal::Image) {
            auto *image = static_cast<QImage *>(device);
            if (image->depth() == 32) {
                target = image;
                const QPointF origin = QPointF(viewport()->mapTo(viewport()->window(), QPoint(0, 0))) * ratio;
                offset = origin.toPoint();
            }
        }
    }
    const QSize pixels = (QSizeF(viewport()->size()) * ratio).toSize();
    if (target
        && (m_underlay.size() != pixels || m_underlay.devicePixelRatio() != ratio
            || m_underlay.format() != target->format())) {
        m_underlay = QImage(pixels, target->format());
        m_underlay.setDevicePixelRatio(ratio);
        m_stale = viewport()->rect();
    }
    const QRect deviceArea = QRect(offset, pixels).intersected(target ? target->rect() : QRect());
    if (target && deviceArea.size() != pixels)
        target = nullptr; // the viewport is not wholly in the store: nothing to keep
    // A grab leaves the request of the overlay to the repaint on screen.
    const bool overlayOnly = target && std::exchange(m_overlayOnly, false);

    // Drawn anew: what changed beneath the overlay, or all of it when the
    // repaint has another cause (a region that is not stale is then drawn
    // anyway, as the view always does).
    const QRegion fresh = overlayOnly ? region & m_stale : region;
    if (!fresh.isEmpty()) {
        QPaintEvent partial(fresh);
        QGraphicsView::paintEvent(&partial);
    }
    if (target) {
        // What was drawn is kept.
        for (const QRect &rect : fresh) {
            const QRect device = QRectF(QPointF(rect.topLeft()) * ratio, QSizeF(rect.size()) * ratio)
                                     .toAlignedRect()
                                     .intersected(m_underlay.rect());
            m_underlayPixelsDrawn += qint64(device.width()) * device.height();
            const qsizetype bytes = qsizetype(device.width()) * 4;
            for (int y = device.top(); y <= device.bottom(); ++y)
                std::memcpy(m_underlay.scanLine(y) + qsizetype(device.left()) * 4,
                            target->constScanLine(y + offset.y()) + qsizetype(device.left() + offset.x()) * 4, bytes);
        }
        m_stale -= fresh;
    }

    QPainter painter(viewport());
    if (target && fresh != region) {
        // The rest is copied from the kept image (where something drawn anew
        // spilt over, too).
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        BandedPainting::drawImage(painter, QPointF(0, 0), m_underlay, QRectF(region.boundingRect()));
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    if (m_overlay->isVisible()) {
        painter.setRenderHints(renderHints());
        painter.setWorldTransform(m_overlay->sceneTransform() * viewportTransform());
        QStyleOptionGraphicsItem option;
        option.state = QStyle::State_None;
        option.rect = m_overlay->boundingRect().toAlignedRect();
        option.exposedRect =
            m_overlay->mapRectFromScene(mapToScene(region.boundingRect()).boundingRect()).intersected(m_overlay->boundingRect());
        option.palette = palette();
        m_overlay->paint(&painter, &option, viewport());
    }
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
    painter->save();
    painter->setClipRect(rect, Qt::IntersectClip);
    if (m_sky.size() == pixels) {
        BandedPainting::drawImage(*painter, scene.topLeft(), m_sky, rect);
    } else {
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
