/*
 * Draws a picture at its natural size as horizontal bands of bandRows device rows, one painter
 * call per band, and skips bands that miss the exposed rectangle. The two public functions only
 * supply the image or pixmap painter call.
 */
#include "BandedPainting.h"

#include <QPainter>
#include <algorithm>

namespace {

template <typename Picture, typename Draw>
void drawBanded(const QPointF &topLeft, const Picture &picture, const QRectF &exposed, Draw draw)
{
    const qreal ratio = picture.devicePixelRatio();
    const int width = picture.width();
    const int height = picture.height();
    // Rows count device pixels, while target is in logical units, hence the division by ratio: at
    // ratio 2, band row 8 starts 4 units below topLeft. The last band takes what is left, 3 rows
    // of a 19-row picture.
    for (int row = 0; row < height; row += BandedPainting::bandRows) {
        const int rows = std::min(BandedPainting::bandRows, height - row);
        const QRectF target(topLeft.x(), topLeft.y() + row / ratio, width / ratio, rows / ratio);
        if (!exposed.isEmpty() && !exposed.intersects(target))
            continue;
        draw(target, QRectF(0, row, width, rows));
    }
}

} // namespace

namespace BandedPainting {

void drawImage(QPainter &painter, const QPointF &topLeft, const QImage &image, const QRectF &exposed)
{
    drawBanded(topLeft, image, exposed,
               [&](const QRectF &target, const QRectF &source) { painter.drawImage(target, image, source); });
}

void drawPixmap(QPainter &painter, const QPointF &topLeft, const QPixmap &pixmap, const QRectF &exposed)
{
    drawBanded(topLeft, pixmap, exposed,
               [&](const QRectF &target, const QRectF &source) { painter.drawPixmap(target, pixmap, source); });
}

} // namespace BandedPainting
