#include "BandedPainting.h"

#include <QPaintEngine>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

// Every band of the picture that meets `exposed`, whole, under the clip set.
void drawBands(QPainter &painter, const QPointF &topLeft, const QImage &image, const QRectF &exposed)
{
    const qreal ratio = image.devicePixelRatio();
    const int width = image.width();
    const int height = image.height();
    for (int row = 0; row < height; row += BandedPainting::bandRows) {
        const int rows = std::min(BandedPainting::bandRows, height - row);
        const QRectF target(topLeft.x(), topLeft.y() + row / ratio, width / ratio, rows / ratio);
        if (!exposed.isEmpty() && !exposed.intersects(target))
            continue;
        painter.drawImage(target, image, QRectF(0, row, width, rows));
    }
}

// The picture lands pixel for pixel on whole device pixels.
bool pixelForPixel(const QTransform &toDevice, const QPointF &topLeft, const QImage &image)
{
    if (toDevice.type() > QTransform::TxTranslate || image.devicePixelRatio() != 1.0)
        return false;
    const QPointF at = toDevice.map(topLeft);
    return at.x() == std::round(at.x()) && at.y() == std::round(at.y());
}

void draw(QPainter &painter, const QPointF &topLeft, const QImage &image, const QRectF &exposed,
          const QRegion *within)
{
    const QTransform toDevice = painter.deviceTransform();
    // A copy pixel for pixel samples nothing, but with smooth sampling asked for
    // the raster engine leaves its quick blend for the general one, span by span.
    constexpr QPainter::RenderHints sampling = QPainter::SmoothPixmapTransform | QPainter::Antialiasing;
    if ((painter.renderHints() & sampling) && pixelForPixel(toDevice, topLeft, image)) {
        painter.save();
        painter.setRenderHints(sampling, false);
        draw(painter, topLeft, image, exposed, within);
        painter.restore();
        return;
    }
    if (toDevice.type() > QTransform::TxScale) {
        // A rectangle of the region is no rectangle in a turned picture's
        // coordinates: the picture keeps the region as its clip.
        if (!within) {
            drawBands(painter, topLeft, image, exposed);
            return;
        }
        const QTransform world = painter.worldTransform();
        painter.save();
        painter.resetTransform();
        painter.setClipRegion(painter.deviceTransform().inverted().map(*within), Qt::IntersectClip);
        painter.setWorldTransform(world);
        drawBands(painter, topLeft, image, exposed);
        painter.restore();
        return;
    }
    const QPaintEngine *engine = painter.paintEngine();
    QRegion region = engine ? engine->systemClip() : QRegion();
    if (within)
        region = region.isEmpty() ? *within : region.intersected(*within);
    // With no region, or one rectangle, the engine's clip is already a plain rectangle.
    if (!within && region.rectCount() <= 1) {
        drawBands(painter, topLeft, image, exposed);
        return;
    }
    if (!toDevice.isInvertible())
        return;
    const QTransform fromDevice = toDevice.inverted();
    QRectF area(topLeft, image.deviceIndependentSize());
    if (!exposed.isEmpty())
        area = area.intersected(exposed);
    const QRegion parts = region.intersected(toDevice.mapRect(area).toAlignedRect());
    if (parts.isEmpty())
        return;

    // A paint event of several rectangles clips every blend to a region, and the
    // raster engine blends through a region far more slowly than through a
    // rectangle. So each rectangle is drawn on its own under a plain rectangle
    // clip. A painter clipped already keeps its clip for each; an unclipped one
    // just has each rectangle's clip replace the last.
    const bool clipped = painter.hasClipping();
    // Device pixels one to one with whole points: the clip in points is exact and
    // whole, and set as such it takes the engine's quicker rectangle path.
    const bool wholePoints = toDevice.type() <= QTransform::TxTranslate
        && fromDevice.dx() == std::round(fromDevice.dx()) && fromDevice.dy() == std::round(fromDevice.dy());
    painter.save();
    for (const QRect &part : parts) {
        if (clipped)
            painter.save();
        const Qt::ClipOperation operation = clipped ? Qt::IntersectClip : Qt::ReplaceClip;
        const QRectF partHere = fromDevice.mapRect(QRectF(part));
        if (wholePoints)
            painter.setClipRect(partHere.toRect(), operation);
        else
            painter.setClipRect(partHere, operation);
        drawBands(painter, topLeft, image, partHere);
        if (clipped)
            painter.restore();
    }
    painter.restore();
}

} // namespace

namespace BandedPainting {

void drawImage(QPainter &painter, const QPointF &topLeft, const QImage &image, const QRectF &exposed)
{
    draw(painter, topLeft, image, exposed, nullptr);
}

void drawImageWithin(QPainter &painter, const QPointF &topLeft, const QImage &image, const QRegion &deviceRegion)
{
    if (!deviceRegion.isEmpty())
        draw(painter, topLeft, image, QRectF(), &deviceRegion);
}

void drawImageInDeviceRows(QPainter &painter, const QPointF &topLeft, const QImage &image)
{
    const QTransform toDevice = painter.deviceTransform();
    if (pixelForPixel(toDevice, topLeft, image)) {
        drawImage(painter, topLeft, image);
        return;
    }
    const QRect area = toDevice.mapRect(QRectF(topLeft, image.deviceIndependentSize())).toAlignedRect();
    const QTransform world = painter.worldTransform();
    const QTransform fromDevice = toDevice.inverted() * world;
    for (int row = area.top(); row <= area.bottom(); row += bandRows) {
        painter.save();
        // The band in device pixels, set through the world transform that maps device pixels.
        painter.setWorldTransform(fromDevice);
        painter.setClipRect(QRect(area.left(), row, area.width(), std::min(bandRows, area.bottom() + 1 - row)),
                            Qt::IntersectClip);
        painter.setWorldTransform(world);
        painter.drawImage(topLeft, image);
        painter.restore();
    }
}

} // namespace BandedPainting
