#pragma once

#include <QImage>
#include <QSize>
#include <QSizeF>

// The film grain texture. The look is that of a random image (four independent
// values per pixel, uniform in 0..1: alpha and three colours) cropped to at
// least 2000 pixels a side and at least 1.2 times the view in device pixels,
// scaled to fill the view and multiplied onto it at low opacity. Only the part
// inside the view is ever seen, so the texture is made directly at the view's
// device size, each pixel carrying the statistics of the crop pixels that fall
// on it. Pure functions; safe on any thread.
namespace GrainNoise {

constexpr int minimumCropSide = 2000;
constexpr double cropOversize = 1.2;

// Size of the crop for a view of `viewSize` points at `scale` device pixels per point.
QSize cropSize(const QSizeF &viewSize, qreal scale);

// How many crop pixels fall on one device pixel when the crop fills the view.
double cropPixelsPerDevicePixel(const QSize &devicePixels, const QSize &crop);

// The texture for a view of `devicePixels`, ready to be drawn with a multiply
// blend at full opacity: `opacity` is already applied, so every channel lies in
// [1 - opacity, 1]. Opaque, premultiplied ARGB. `seed` chooses the noise.
QImage render(const QSize &devicePixels, const QSize &crop, double opacity, quint64 seed);

} // namespace GrainNoise
