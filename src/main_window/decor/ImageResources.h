#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>

class QPainter;
class QRectF;

// The program's own pictures, looked up by name ("Logo", "Cloud_1" ... "Cloud_8").
// They are bundled at twice their size in points, so a pixmap comes back with a
// device pixel ratio of 2 and its deviceIndependentSize() is the size in points.
// An unknown name gives a null pixmap and draws nothing. Main thread only,
// except image().
namespace ImageResources {
bool has(const QString &name);
QPixmap pixmap(const QString &name);
// The same picture as an image, read anew; safe on any thread.
QImage image(const QString &name);
// Draws the picture into rect with its aspect ratio kept, centred.
void paint(QPainter &painter, const QString &name, const QRectF &rect);
} // namespace ImageResources
