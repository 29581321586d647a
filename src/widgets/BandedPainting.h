#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QRegion>

class QPainter;

// Qt's raster engine hands any blend of 96 rows or more to its GUI thread pool.
// For the decorations, which blend a few hundred rows many times a second,
// waking those threads costs far more than the pixels themselves. These helpers
// draw a picture unscaled in bands of fewer rows, each rectangle of the paint
// event's region on its own under a plain rectangle clip (so a row is one span),
// and skip what lies outside `exposed` (item coordinates; an empty rect means
// everything).
namespace BandedPainting {

constexpr int bandRows = 64;

void drawImage(QPainter &painter, const QPointF &topLeft, const QImage &image, const QRectF &exposed = QRectF());
// Draws only within `deviceRegion` (device pixels); an empty region draws nothing.
void drawImageWithin(QPainter &painter, const QPointF &topLeft, const QImage &image, const QRegion &deviceRegion);

} // namespace BandedPainting
