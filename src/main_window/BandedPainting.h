#pragma once

#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QRectF>

class QPainter;

// Qt's raster engine hands any blend of more than about 96 spans to its GUI
// thread pool. For the decorations, which blend a few hundred rows many times a
// second, waking those threads costs far more than the pixels themselves. These
// helpers draw a picture unscaled in bands of a few device rows, so that every
// blend stays on the painting thread even when the exposed region cuts each row
// into several spans, and skip the bands outside `exposed` (item coordinates;
// an empty rect means everything).
namespace BandedPainting {

constexpr int bandRows = 8;

void drawImage(QPainter &painter, const QPointF &topLeft, const QImage &image, const QRectF &exposed = QRectF());
void drawPixmap(QPainter &painter, const QPointF &topLeft, const QPixmap &pixmap, const QRectF &exposed = QRectF());

} // namespace BandedPainting
