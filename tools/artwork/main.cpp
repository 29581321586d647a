// Draws the program's own artwork and writes it as PNG: into the images folder,
// at twice the size in points, "Cloud_1" ... "Cloud_8" (300 x 300 points) and
// "Logo" (360 x 160 points); into the desktop folder the icon that the desktop's
// launcher shows, "plenwick.png" (256 x 256 pixels).
// The output is deterministic: every cloud comes from a fixed seed.

#include <QDir>
#include <QFont>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QTextStream>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr int kCloudPixels = 600;

double smoothstep(double edge0, double edge1, double x)
{
    const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// Smooth value noise on a lattice, for the cloud's inner texture.
class ValueNoise
{
public:
    explicit ValueNoise(quint32 seed)
    {
        QRandomGenerator random(seed);
        for (double &v : m_values)
            v = random.generateDouble();
    }

    double at(double x, double y) const
    {
        const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
        const double fx = smoothstep(0, 1, x - x0), fy = smoothstep(0, 1, y - y0);
        const double a = lattice(x0, y0), b = lattice(x0 + 1, y0);
        const double c = lattice(x0, y0 + 1), d = lattice(x0 + 1, y0 + 1);
        return (a + (b - a) * fx) * (1 - fy) + (c + (d - c) * fx) * fy;
    }

    double fractal(double x, double y) const
    {
        return 0.55 * at(x, y) + 0.30 * at(x * 2.1 + 7.3, y * 2.1 + 1.7) + 0.15 * at(x * 4.3 + 3.1, y * 4.3 + 9.2);
    }

private:
    double lattice(int x, int y) const { return m_values[((x * 73856093) ^ (y * 19349663)) & 255]; }
    double m_values[256];
};

struct Puff
{
    double x, y, r;
};

// A soft cumulus: a row of overlapping puffs, tallest in the middle, over a flat
// base that fades out, lit from above with a faint grey underside.
QImage drawCloud(quint32 seed)
{
    QRandomGenerator random(seed);
    const double size = kCloudPixels;
    const double width = size * (0.64 + 0.18 * random.generateDouble());
    const double left = (size - width) / 2;
    const double base = size * (0.60 + 0.08 * random.generateDouble());
    const double height = size * (0.22 + 0.14 * random.generateDouble());
    const double peakAt = 0.35 + 0.30 * random.generateDouble();

    std::vector<Puff> puffs;
    const int count = 6 + int(random.bounded(6));
    for (int i = 0; i < count; ++i) {
        const double t = (i + 0.5) / count;
        const double dome =
            std::pow(std::sin(M_PI * std::clamp(t + (0.5 - peakAt) * (1 - std::abs(2 * t - 1)), 0.0, 1.0)), 0.8);
        const double r = (0.30 + 0.70 * dome) * height * (0.45 + 0.45 * random.generateDouble());
        const double x = left + t * width + (random.generateDouble() - 0.5) * width / count * 0.8;
        puffs.push_back({x, base - r * (0.45 + 0.45 * random.generateDouble()), r});
    }
    // Smaller crowning puffs on the upper slopes.
    const int crown = 3 + int(random.bounded(4));
    for (int i = 0; i < crown; ++i) {
        const Puff &host = puffs[1 + random.bounded(int(puffs.size()) - 2)];
        const double angle = M_PI * (1.15 + 0.7 * random.generateDouble());
        const double r = host.r * (0.50 + 0.30 * random.generateDouble());
        puffs.push_back({host.x + std::cos(angle) * host.r * 0.7, host.y + std::sin(angle) * host.r * 0.7, r});
    }
    double top = base;
    for (const Puff &p : puffs)
        top = std::min(top, p.y - p.r);

    const ValueNoise noise(seed * 2654435761u + 17);
    const double noiseScale = 9.0 / size;
    QImage image(kCloudPixels, kCloudPixels, QImage::Format_ARGB32_Premultiplied);
    for (int py = 0; py < kCloudPixels; ++py) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(py));
        for (int px = 0; px < kCloudPixels; ++px) {
            const double x = px + 0.5, y = py + 0.5;
            double clear = 1.0;
            for (const Puff &p : puffs) {
                const double d = std::hypot(x - p.x, y - p.y);
                const double a = 1.0 - smoothstep(p.r * 0.68, p.r * 1.06, d);
                clear *= 1.0 - a;
            }
            double alpha = 1.0 - clear;
            // The flat underside: fade out just below the base line.
            alpha *= 1.0 - smoothstep(base - size * 0.015, base + size * 0.05, y);
            const double grain = noise.fractal(x * noiseScale, y * noiseScale);
            alpha *= 0.78 + 0.22 * grain;
            // Keep a clear margin so nothing touches the canvas edge.
            const double edge = std::min({x, y, size - x, size - y});
            alpha *= smoothstep(0, size * 0.04, edge);
            alpha = std::clamp(alpha, 0.0, 1.0);

            // Light from above: white crowns, a faint grey underside. No hue: the
            // sky lends the colour through the screen blend.
            const double depth = smoothstep(top, base, y);
            const double shade = 0.12 * depth * depth + 0.06 * (1 - grain);
            const int grey = qRound((1.0 - shade) * alpha * 255);
            line[px] = qRgba(grey, grey, grey, qRound(alpha * 255));
        }
    }
    return image;
}

QFont serifFont()
{
    // The Palatino clone of the URW base fonts, or the closest serif there is.
    for (const QString &family :
         {QStringLiteral("P052"), QStringLiteral("URW Palladio L"), QStringLiteral("Palatino")}) {
        QFont font(family);
        if (QFontInfo(font).family().startsWith(family))
            return font;
    }
    QFont font(QStringLiteral("serif"));
    font.setStyleHint(QFont::Serif);
    return font;
}

const QColor navy(0x1B, 0x1F, 0x30);

// The fan of three playing-card shapes, turned about the origin, which lies
// below them; the front card carries a little sun and hill.
constexpr double kFanStroke = 5;
const QSizeF kFanCard(74, 104);
constexpr double kFanCardTop = -200;
constexpr double kFanAngles[3] = {-22, 0, 22};

void drawFan(QPainter &painter)
{
    const QColor fills[3] = {QColor(0xDD, 0xF3, 0xFF), QColor(0xCC, 0xE4, 0xEF), QColor(0xCF, 0xFF, 0x99)};
    for (int i = 0; i < 3; ++i) {
        painter.save();
        painter.rotate(kFanAngles[i]);
        const QRectF rect(-kFanCard.width() / 2, kFanCardTop, kFanCard.width(), kFanCard.height());
        painter.setPen(QPen(navy, kFanStroke));
        painter.setBrush(fills[i]);
        painter.drawRoundedRect(rect, 11, 11);
        if (i == 2) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(navy);
            painter.drawEllipse(QPointF(rect.center().x() + 14, rect.top() + 28), 8, 8);
            QPainterPath hill;
            hill.moveTo(rect.left() + 12, rect.bottom() - 14);
            hill.lineTo(rect.left() + 32, rect.bottom() - 46);
            hill.lineTo(rect.left() + 46, rect.bottom() - 30);
            hill.lineTo(rect.left() + 54, rect.bottom() - 38);
            hill.lineTo(rect.right() - 12, rect.bottom() - 14);
            hill.closeSubpath();
            painter.drawPath(hill);
        }
        painter.restore();
    }
}

// What the fan covers, its outlines included, about the same origin.
QRectF fanBounds()
{
    const QRectF card(-kFanCard.width() / 2, kFanCardTop, kFanCard.width(), kFanCard.height());
    QRectF bounds;
    for (const double angle : kFanAngles)
        bounds |= QTransform().rotate(angle).mapRect(card);
    const double half = kFanStroke / 2;
    return bounds.adjusted(-half, -half, half, half);
}

// A wordmark of "Plenwick" beside a small fan of three cards.
QImage drawLogo()
{
    const int width = 720, height = 320;
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);

    const QString word = QStringLiteral("Plenwick");
    const double markWidth = 150, gap = 22, margin = 24;
    QFont font = serifFont();
    font.setWeight(QFont::Bold);
    int pixelSize = 128;
    font.setPixelSize(pixelSize);
    while (pixelSize > 40 && QFontMetricsF(font).horizontalAdvance(word) > width - 2 * margin - markWidth - gap)
        font.setPixelSize(--pixelSize);
    const QFontMetricsF metrics(font);
    const double textWidth = metrics.horizontalAdvance(word);

    const double total = markWidth + gap + textWidth;
    const double originX = (width - total) / 2;
    const double baseline = height / 2 + metrics.capHeight() / 2;

    painter.save();
    painter.translate(originX + markWidth / 2, height / 2 + 150);
    drawFan(painter);
    painter.restore();

    QPainterPath text;
    text.addText(QPointF(originX + markWidth + gap, baseline), font, word);
    painter.setPen(Qt::NoPen);
    painter.setBrush(navy);
    painter.drawPath(text);
    painter.end();
    return image;
}

// The desktop icon: the logo's fan alone, centred in a square of `size` pixels.
QImage drawIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = fanBounds();
    const double margin = size / 32.0;
    const double scale = (size - 2 * margin) / std::max(bounds.width(), bounds.height());
    painter.translate(size / 2.0, size / 2.0);
    painter.scale(scale, scale);
    painter.translate(-bounds.center());
    drawFan(painter);
    painter.end();
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QTextStream err(stderr);
    if (argc != 3) {
        err << "usage: plenwick-artwork <images folder> <desktop folder>\n";
        return 2;
    }
    QDir out(QString::fromLocal8Bit(argv[1]));
    QDir desktop(QString::fromLocal8Bit(argv[2]));
    for (const QDir &dir : {out, desktop}) {
        if (!dir.mkpath(".")) {
            err << "cannot create " << dir.path() << "\n";
            return 1;
        }
    }
    const quint32 seeds[8] = {1101, 2203, 3307, 4409, 5501, 6607, 7703, 8807};
    for (int i = 0; i < 8; ++i) {
        const QString path = out.filePath(QStringLiteral("Cloud_%1.png").arg(i + 1));
        if (!drawCloud(seeds[i]).save(path, "PNG")) {
            err << "cannot write " << path << "\n";
            return 1;
        }
    }
    const QString logo = out.filePath(QStringLiteral("Logo.png"));
    if (!drawLogo().save(logo, "PNG")) {
        err << "cannot write " << logo << "\n";
        return 1;
    }
    const QString icon = desktop.filePath(QStringLiteral("plenwick.png"));
    if (!drawIcon(256).save(icon, "PNG")) {
        err << "cannot write " << icon << "\n";
        return 1;
    }
    return 0;
}
