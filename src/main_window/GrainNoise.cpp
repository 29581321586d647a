#include "GrainNoise.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// xorshift64*: fast, and good enough for grain.
struct Random
{
    quint64 state;
    quint64 next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1DULL;
    }
};

} // namespace

namespace GrainNoise {

QSize cropSize(const QSizeF &viewSize, qreal scale)
{
    // Whole pixels, covering the view; the small allowance keeps 1000 x 2 x 1.2 at 2400.
    const auto side = [scale](qreal points) {
        return std::max<int>(minimumCropSide, int(std::ceil(points * scale * cropOversize - 1e-6)));
    };
    const int width = side(viewSize.width());
    const int height = side(viewSize.height());
    return QSize(width, height);
}

double cropPixelsPerDevicePixel(const QSize &devicePixels, const QSize &crop)
{
    if (devicePixels.isEmpty() || crop.isEmpty())
        return 1.0;
    // Filling the view scales the crop by the larger of the two ratios.
    const double fill = std::max(double(devicePixels.width()) / crop.width(),
                                 double(devicePixels.height()) / crop.height());
    return 1.0 / (fill * fill);
}

QImage render(const QSize &devicePixels, const QSize &crop, double opacity, quint64 seed)
{
    if (devicePixels.isEmpty())
        return QImage();
    QImage image(devicePixels, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return QImage();

    // A crop pixel with alpha a and colour c darkens a channel by opacity * a * (1 - c)
    // under a multiply blend. Averaging n of them onto one device pixel keeps the
    // mean (1/4) and divides the spread by sqrt(n); one sample with its spread
    // narrowed that much gives the same grain at a fraction of the work.
    const double narrowing = 1.0 / std::sqrt(std::max(1.0, cropPixelsPerDevicePixel(devicePixels, crop)));
    std::vector<quint8> table(256 * 256);
    for (int a = 0; a < 256; ++a) {
        for (int c = 0; c < 256; ++c) {
            const double darkening = ((a + 0.5) / 256.0) * (1.0 - (c + 0.5) / 256.0);
            const double averaged = std::clamp(0.25 + (darkening - 0.25) * narrowing, 0.0, 1.0);
            table[(a << 8) | c] = quint8(std::lround((1.0 - opacity * averaged) * 255.0));
        }
    }

    Random random{seed | 1};
    const quint8 *lookup = table.data();
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        const int width = image.width();
        for (int x = 0; x < width; x += 2) {
            const quint64 bits = random.next();
            for (int half = 0; half < 2 && x + half < width; ++half) {
                const quint32 v = quint32(bits >> (32 * half));
                const quint32 a = (v >> 24) << 8;
                const quint32 r = lookup[a | ((v >> 16) & 0xff)];
                const quint32 g = lookup[a | ((v >> 8) & 0xff)];
                const quint32 b = lookup[a | (v & 0xff)];
                line[x + half] = 0xff000000u | (r << 16) | (g << 8) | b;
            }
        }
    }
    return image;
}

} // namespace GrainNoise
