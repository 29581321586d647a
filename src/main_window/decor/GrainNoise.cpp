#include "GrainNoise.h"

#include <algorithm>
#include <cmath>
#include <utility>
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
    const double fill =
        std::max(double(devicePixels.width()) / crop.width(), double(devicePixels.height()) / crop.height());
    return 1.0 / (fill * fill);
}

QImage render(const QSize &devicePixels, const QSize &crop, double opacity, quint64 seed, int margin)
{
    if (devicePixels.isEmpty() || margin < 0)
        return QImage();
    QImage image(devicePixels + QSize(margin, margin), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return QImage();

    // A crop pixel darkens by opacity * a * (1 - c). Averaging n of them onto one
    // device pixel keeps the mean (1/4) and divides the spread by sqrt(n); one
    // sample with its spread narrowed that much gives the same grain at a
    // fraction of the work. Eight random bits each for a and c pick the sample.
    const double narrowing = 1.0 / std::sqrt(std::max(1.0, cropPixelsPerDevicePixel(devicePixels, crop)));
    // The table only changes with the window's size: each worker keeps its last one.
    thread_local std::vector<quint32> table;
    thread_local double tableNarrowing = -1.0;
    thread_local double tableOpacity = -1.0;
    if (table.empty() || narrowing != tableNarrowing || opacity != tableOpacity) {
        table.resize(256 * 256);
        tableNarrowing = narrowing;
        tableOpacity = opacity;
        for (int a = 0; a < 256; ++a) {
            for (int c = 0; c < 256; ++c) {
                const double darkening = ((a + 0.5) / 256.0) * (1.0 - (c + 0.5) / 256.0);
                const double averaged = std::clamp(0.25 + (darkening - 0.25) * narrowing, 0.0, 1.0);
                const quint32 alpha = quint32(std::lround(opacity * averaged * 255.0));
                table[(a << 8) | c] = alpha << 24; // black, premultiplied
            }
        }
    }

    Random random{seed | 1};
    const quint32 *lookup = table.data();
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        const int width = image.width();
        int x = 0;
        for (; x + 4 <= width; x += 4) {
            const quint64 bits = random.next();
            line[x] = lookup[bits & 0xffff];
            line[x + 1] = lookup[(bits >> 16) & 0xffff];
            line[x + 2] = lookup[(bits >> 32) & 0xffff];
            line[x + 3] = lookup[bits >> 48];
        }
        if (x < width) {
            quint64 bits = random.next();
            for (; x < width; ++x, bits >>= 16)
                line[x] = lookup[bits & 0xffff];
        }
    }
    return image;
}

} // namespace GrainNoise
