#pragma once

// Photo-like pictures of a camera's size for the card benches, and the helpers
// their reports share.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QList>
#include <QPainter>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <utility>

namespace BenchPhotos {

inline qint64 nowNs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.nsecsElapsed();
}

// A photo-like picture of `width` x `height`: a sky and a ground of soft
// gradients, blurred shapes of many sizes, and sensor grain of `grain` levels
// (which decides, with the quality, how large its JPEG is).
inline QImage photoLikePicture(int width, int height, quint32 seed, int grain)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        const int horizon = height * (45 + int(random.bounded(20))) / 100;
        QLinearGradient sky(0, 0, 0, horizon);
        sky.setColorAt(0, QColor::fromHsv(190 + int(random.bounded(40)), 150, 200));
        sky.setColorAt(1, QColor::fromHsv(200 + int(random.bounded(30)), 40, 250));
        painter.fillRect(0, 0, width, horizon, sky);
        QLinearGradient ground(0, horizon, 0, height);
        ground.setColorAt(0, QColor::fromHsv(int(random.bounded(120)), 120, 150));
        ground.setColorAt(1, QColor::fromHsv(int(random.bounded(60)), 160, 70));
        painter.fillRect(0, horizon, width, height - horizon, ground);
        painter.setPen(Qt::NoPen);
        for (int i = 0; i < 400; ++i) {
            const double radius = width * (0.004 + 0.08 * std::pow(random.generateDouble(), 3));
            const QPointF centre(random.bounded(width), horizon * 0.6 + random.bounded(height - horizon * 0.6));
            QRadialGradient blob(centre, radius);
            QColor colour = QColor::fromHsv(int(random.bounded(360)), 60 + int(random.bounded(160)),
                                            40 + int(random.bounded(200)));
            blob.setColorAt(0, colour);
            colour.setAlpha(0);
            blob.setColorAt(1, colour);
            painter.setBrush(blob);
            painter.drawEllipse(centre, radius * (0.5 + random.generateDouble()), radius);
        }
    }
    // Grain: the sum of two uniform draws, so it clusters like a sensor's noise.
    quint64 state = 0x9E3779B97F4A7C15ull ^ seed;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const quint64 bits = next();
            const quint32 pixel = line[x];
            quint32 out = 0xFF000000u;
            for (int channel = 0; channel < 3; ++channel) {
                const int a = int((bits >> (channel * 16)) & 0xFF);
                const int b = int((bits >> (channel * 16 + 8)) & 0xFF);
                const int noise = ((a + b - 255) * grain) / 256;
                const int value = std::clamp(int((pixel >> (channel * 8)) & 0xFF) + noise, 0, 255);
                out |= quint32(value) << (channel * 8);
            }
            line[x] = out;
        }
    }
    return image;
}

inline QByteArray jpegOf(const QImage &image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

// The grain and JPEG quality that bring a photo of this size nearest to
// `targetBytes` (tried on one picture; the others are alike).
inline std::pair<int, int> photoSettingsFor(int width, int height, qint64 targetBytes)
{
    int grain = 24;
    for (;; grain *= 2) {
        const QImage image = photoLikePicture(width, height, 1, grain);
        if (jpegOf(image, 100).size() >= targetBytes || grain >= 192) {
            int low = 50;
            int high = 100;
            while (low < high) {
                const int quality = (low + high) / 2;
                if (jpegOf(image, quality).size() >= targetBytes)
                    high = quality;
                else
                    low = quality + 1;
            }
            return {grain, low};
        }
    }
}

// The same picture made distinct for each card (a comment segment of its own
// right after the start marker): a picture cache never takes one card's
// picture for another's, and each decode costs the same.
inline QByteArray distinctCopy(const QByteArray &jpeg, int number)
{
    const QByteArray text = "card " + QByteArray::number(number);
    QByteArray segment("\xFF\xFE", 2);
    const int length = int(text.size()) + 2;
    segment.append(char(length >> 8)).append(char(length & 0xFF)).append(text);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

inline double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

// The photos' options (--picture-mb, --photo) and what they were given.
struct PhotoOptions
{
    QCommandLineOption pictureOption{"picture-mb", "Size of each card's JPEG.", "MB", "3"};
    QCommandLineOption photoOption{"photo", "Size of each card's picture (a camera's: 12 MP).", "WxH", "4000x3000"};
    double pictureMb = 3;
    int photoWidth = 4000;
    int photoHeight = 3000;

    void add(QCommandLineParser &parser) { parser.addOptions({pictureOption, photoOption}); }
    // After the parser has processed the arguments.
    void read(const QCommandLineParser &parser)
    {
        pictureMb = std::clamp(parser.value(pictureOption).toDouble(), 0.1, 40.0);
        const QStringList size = parser.value(photoOption).split(QLatin1Char('x'));
        photoWidth = std::clamp(size.value(0).toInt(), 16, 8000);
        photoHeight = std::clamp(size.value(1).toInt(), 16, 8000);
    }
};

// `count` photos of `width` x `height` whose JPEGs come near `pictureMb`, each
// of different content; says what was made.
inline QList<QByteArray> makePhotos(int count, int width, int height, double pictureMb)
{
    std::printf("Making %d photos of %dx%d near %.1f MB...\n", count, width, height, pictureMb);
    std::fflush(stdout);
    const auto [grain, quality] = photoSettingsFor(width, height, qint64(pictureMb * 1024 * 1024));
    QList<QByteArray> photos;
    qint64 bytes = 0;
    for (int i = 0; i < count; ++i) {
        photos.append(jpegOf(photoLikePicture(width, height, quint32(i + 1), grain), quality));
        bytes += photos.constLast().size();
    }
    std::printf("Photos: grain %d, JPEG quality %d, %.2f MB each on average\n", grain, quality,
                double(bytes) / count / (1 << 20));
    return photos;
}

} // namespace BenchPhotos
