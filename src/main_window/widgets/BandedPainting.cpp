/*
 * Draws an image or pixmap at its natural size in horizontal bands of at most bandRows device
 * rows. drawBanded splits a multi-rectangle paint region into single-rectangle clips. drawBands
 * then emits one draw call per band and skips bands that miss the exposed rectangle.
 */
#include "BandedPainting.h"

#include <QPaintEngine>
#include <QPainter>
#include <algorithm>

namespace {

// Rows are counted in device pixels and mapped to item coordinates through the device pixel ratio.
// For a 200-row picture at ratio 2, the bands start at rows 0, 64, 128 and 192 and hold 64, 64, 64
// and 8 rows. They are drawn at y offsets 0, 32, 64 and 96, with heights 32, 32, 32 and 4.
template <typename Picture, typename Draw>
void drawBands(const QPointF &topLeft, const Picture &picture, const QRectF &exposed, Draw draw)
{
    const qreal ratio = picture.devicePixelRatio();
    const int width = picture.width();
    const int height = picture.height();
    for (int row = 0; row < height; row += BandedPainting::bandRows) {
        const int rows = std::min(BandedPainting::bandRows, height - row);
        const QRectF target(topLeft.x(), topLeft.y() + row / ratio, width / ratio, rows / ratio);
        if (!exposed.isEmpty() && !exposed.intersects(target))
            continue;
        draw(target, QRectF(0, row, width, rows));
    }
}

template <typename Picture, typename Draw>
void drawBanded(QPainter &painter, const QPointF &topLeft, const Picture &picture, const QRectF &exposed, Draw draw)
{
    // A paint event of several rectangles clips every blend to a region, and the
    // raster engine blends through a region far more slowly than through a
    // rectangle. So each rectangle of the region is drawn on its own under a
    // plain rectangle clip.
    const QPaintEngine *engine = painter.paintEngine();
    const QRegion region = engine ? engine->systemClip() : QRegion();
    const QTransform toDevice = painter.deviceTransform();
    // Banding runs directly when the region is already one rectangle or is absent. It also runs
    // directly when the transform can't be inverted, or when it rotates or shears, since then
    // mapped rectangles would only be bounding boxes.
    if (region.rectCount() <= 1 || !toDevice.isInvertible() || toDevice.type() > QTransform::TxScale) {
        drawBands(topLeft, picture, exposed, draw);
        return;
    }
    const QTransform fromDevice = toDevice.inverted();
    const QSizeF size = picture.deviceIndependentSize();
    QRectF area(topLeft, size);
    if (!exposed.isEmpty())
        area = area.intersected(exposed);
    const QRect areaOnDevice = toDevice.mapRect(area).toAlignedRect();
    for (const QRect &rect : region) {
        const QRect part = rect.intersected(areaOnDevice);
        if (part.isEmpty())
            continue;
        // Each device rectangle, mapped back into item coordinates, serves both as the clip and as
        // the exposed area, so bands outside it are skipped.
        const QRectF partHere = fromDevice.mapRect(QRectF(part));
        painter.save();
        painter.setClipRect(partHere, Qt::IntersectClip);
        drawBands(topLeft, picture, partHere, draw);
        painter.restore();
    }
}

} // namespace

namespace BandedPainting {

void drawImage(QPainter &painter, const QPointF &topLeft, const QImage &image, const QRectF &exposed)
{
    drawBanded(painter, topLeft, image, exposed,
               [&](const QRectF &target, const QRectF &source) { painter.drawImage(target, image, source); });
}

void drawPixmap(QPainter &painter, const QPointF &topLeft, const QPixmap &pixmap, const QRectF &exposed)
{
    drawBanded(painter, topLeft, pixmap, exposed,
               [&](const QRectF &target, const QRectF &source) { painter.drawPixmap(target, pixmap, source); });
}

} // namespace BandedPainting
