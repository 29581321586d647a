#pragma once

#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QRectF>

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
void drawPixmap(QPainter &painter, const QPointF &topLeft, const QPixmap &pixmap, const QRectF &exposed = QRectF());

} // namespace BandedPainting
