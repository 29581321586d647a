#pragma once

#include <QImage>
#include <QSize>
#include <QSizeF>

// The film grain texture. The look is that of a random image (per pixel an
// alpha a and a value c, uniform in 0..1) cropped to at least 2000 pixels a side
// and at least 1.2 times the view in device pixels, scaled to fill the view and
// multiplied onto it at low opacity: a pixel of the crop darkens what lies
// beneath by opacity * a * (1 - c). Only the part inside the view is ever seen,
// so the texture is made directly at the view's device size, each pixel
// carrying the statistics of the crop pixels that fall on it.
//
// The grain is grey: it darkens the three colours of a pixel alike. A multiply
// with a grey texture t is d * t = d * (1 - g), which is what source-over of
// black with alpha g gives; so the texture is black with alpha g, and drawing it
// is the raster engine's fastest blend. Pure functions; safe on any thread.
namespace GrainNoise {

constexpr int minimumCropSide = 2000;
constexpr double cropOversize = 1.2;

// Size of the crop for a view of `viewSize` points at `scale` device pixels per point.
QSize cropSize(const QSizeF &viewSize, qreal scale);

// How many crop pixels fall on one device pixel when the crop fills the view.
double cropPixelsPerDevicePixel(const QSize &devicePixels, const QSize &crop);

// The texture for a view of `devicePixels`, to be drawn with source-over at full
// opacity: black, premultiplied, with alpha = how much the pixel darkens
// (`opacity` already applied, so alpha lies in [0, opacity]). `seed` chooses the
// noise. The image made is `margin` pixels wider and taller than the view, with
// the same grain throughout, so that any view-sized window onto it is a texture.
QImage render(const QSize &devicePixels, const QSize &crop, double opacity, quint64 seed, int margin = 0);

} // namespace GrainNoise
