#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QRegion>

class QPainter;

// Tuned on Qt 6.4, whose raster engine hands any blend of 96 rows or more,
// drawn outside Qt's global pool, to that pool (QThreadPool::globalInstance();
// later versions may use a GUI pool of their own) while the drawing thread waits.
// For the decorations, which blend a few hundred rows many times a second,
// waking those threads costs far more than the pixels themselves. These helpers
// draw a picture unscaled in bands of fewer rows, each rectangle of the paint
// event's region on its own under a plain rectangle clip (so a row is one span),
// and skip what lies outside `exposed` (item coordinates; an empty rect means
// everything). A picture that lands pixel for pixel on whole device pixels is
// drawn without smooth sampling, so that Qt 6.4's quick blend copies it (it
// never goes to the pool; with smooth sampling asked for, the copy takes the
// general blend, which does). painting_threads_test
// (tests/widgets/tst_painting_threads.cpp) fails when Qt draws otherwise.
namespace BandedPainting {

constexpr int bandRows = 64;

void drawImage(QPainter &painter, const QPointF &topLeft, const QImage &image, const QRectF &exposed = QRectF());
// Draws only within `deviceRegion` (device pixels); an empty region draws nothing.
void drawImageWithin(QPainter &painter, const QPointF &topLeft, const QImage &image, const QRegion &deviceRegion);
// Draws a picture under any transform (scaled, turned) whole, one band of
// device rows at a time under a rectangle clip: a band of the picture's own rows
// would be sampled apart from its neighbours and show a seam.
void drawImageInDeviceRows(QPainter &painter, const QPointF &topLeft, const QImage &image);

} // namespace BandedPainting
