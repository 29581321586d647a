/*
 * Holds the card's measures, colours and fonts, and the drawing both faces share. shadowImage
 * builds a face's two shadows from its rounded outline: a blurred, tinted soft shadow, then an
 * unblurred edge line on top. It keeps one image per size and pixel ratio behind a lock. The notes
 * helpers give a document its font, margins and line spacing. The week texts combine the
 * calendar's days with localized names.
 */
#include "CardFaceStyle.h"

#include "ColorFromHex.h"
#include "LocalizationManager.h"
#include "WeekCalendar.h"

#include <QHash>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextFrameFormat>
#include <cmath>

namespace CardFaceStyle {

// Two faces side by side fill the card's width less padding and the gap between them: (600 - 32 -
// 12) / 2 = 278 wide, and 278 / (5/7) ≈ 389.2 tall.
QSizeF faceSize()
{
    const double width = (cardWidth - totalHorizontalPadding - cardSpacing) * 0.5;
    return {width, width / playingCardAspectRatio};
}

// The card's top plus the band plus half a face: -233 + 38 + 194.6 = -0.4, so the face's centre
// lies just above the card's centre.
QPointF faceCentre()
{
    return {0.0, -cardHeight / 2.0 + topBand + faceSize().height() / 2.0};
}

// A fraction of the face width: 0.3 × 278 = 83.4 on mobile widths, 0.95 × 278 = 264.1 otherwise.
double spread(bool isMobileWidth)
{
    return faceSize().width() * (isMobileWidth ? 0.3 : 0.95);
}

QColor filledWeekColor()
{
    return colorFromHex(u"CFFF99");
}
QColor edgeShadowColor()
{
    return colorFromHex(u"DAE6ED");
}
QColor softShadowColor()
{
    QColor color = colorFromHex(u"7A9CAE");
    color.setAlphaF(0.1f);
    return color;
}
QColor notesTextColor()
{
    return colorFromHex(u"585858");
}
QColor pictureBackdropColor()
{
    return colorFromHex(u"DDF3FF");
}

QFont captionFont()
{
    QFont font;
    font.setPixelSize(10);
    return font;
}

QFont notesFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("Palatino"), QStringLiteral("P052"), QStringLiteral("URW Palladio L")});
    font.setPixelSize(13);
    return font;
}

namespace {

// Three box blurs approximate a Gaussian; alpha channel only.
void boxBlurAlpha(QImage &image, int radius)
{
    if (radius < 1)
        return;
    const int w = image.width();
    const int h = image.height();
    QVector<int> line(std::max(w, h));
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < w; ++x)
                line[x] = qAlpha(row[x]);
            // The window starts centred on the first pixel, and positions before the edge are read
            // as the edge pixel; at radius 2 the first sum is 3 × line[0] + line[1] + line[2].
            int sum = 0;
            for (int i = -radius; i <= radius; ++i)
                sum += line[std::clamp(i, 0, w - 1)];
            // Each step writes the truncated average of 2r + 1 pixels, then slides the window one
            // on by adding the next pixel and dropping the oldest, both clamped to the edges, so a
            // line costs the same at any radius.
            for (int x = 0; x < w; ++x) {
                row[x] = qRgba(0, 0, 0, sum / (2 * radius + 1));
                sum += line[std::min(x + radius + 1, w - 1)] - line[std::max(x - radius, 0)];
            }
        }
        for (int x = 0; x < w; ++x) {
            for (int y = 0; y < h; ++y)
                line[y] = qAlpha(reinterpret_cast<const QRgb *>(image.constScanLine(y))[x]);
            int sum = 0;
            for (int i = -radius; i <= radius; ++i)
                sum += line[std::clamp(i, 0, h - 1)];
            for (int y = 0; y < h; ++y) {
                reinterpret_cast<QRgb *>(image.scanLine(y))[x] = qRgba(0, 0, 0, sum / (2 * radius + 1));
                sum += line[std::min(y + radius + 1, h - 1)] - line[std::max(y - radius, 0)];
            }
        }
    }
}

QImage tinted(const QImage &alpha, const QColor &color)
{
    QImage result(alpha.size(), QImage::Format_ARGB32_Premultiplied);
    result.setDevicePixelRatio(alpha.devicePixelRatio());
    for (int y = 0; y < alpha.height(); ++y) {
        const auto *src = reinterpret_cast<const QRgb *>(alpha.constScanLine(y));
        auto *dst = reinterpret_cast<QRgb *>(result.scanLine(y));
        for (int x = 0; x < alpha.width(); ++x) {
            // A fully covered pixel takes the colour's own alpha and a half covered one about half
            // of it; the result is premultiplied to match the image format.
            const int a = qAlpha(src[x]) * color.alpha() / 255;
            dst[x] = qPremultiply(qRgba(color.red(), color.green(), color.blue(), a));
        }
    }
    return result;
}

QPainterPath faceOutline(const QRectF &rect)
{
    QPainterPath path;
    path.addRoundedRect(rect, cornerRadius, cornerRadius);
    return path;
}

} // namespace

QImage shadowImage(const QSizeF &face, qreal devicePixelRatio)
{
    // Made once per size; the window may have it made ahead on another thread.
    static QMutex mutex;
    static QHash<QString, QImage> cache;
    // The lock is held while a missing image is built, so threads asking for the same size at once
    // build it only once; the others wait and get the stored image.
    const QMutexLocker lock(&mutex);
    const QString key = QStringLiteral("%1x%2@%3").arg(face.width()).arg(face.height()).arg(devicePixelRatio);
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return *it;

    // The image spans the face plus its margins; at ratio 2, a 278 × 389.2 face gives 326 × 439.2
    // points, which becomes 652 × 879 pixels after rounding up.
    const QSizeF logical(face.width() + shadowMargins.left() + shadowMargins.right(),
                         face.height() + shadowMargins.top() + shadowMargins.bottom());
    const QSize pixels(int(std::ceil(logical.width() * devicePixelRatio)),
                       int(std::ceil(logical.height() * devicePixelRatio)));
    const QRectF faceRect(shadowMargins.left(), shadowMargins.top(), face.width(), face.height());

    auto shape = [&](const QPointF &offset) {
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        image.setDevicePixelRatio(devicePixelRatio);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(faceOutline(faceRect.translated(offset)), Qt::black);
        return image;
    };

    // The soft shadow: radius 16 (a Gaussian of about 8 points), 6 points down.
    QImage soft = shape(QPointF(0, 6));
    // The radius is in device pixels, so it grows with the ratio: 8 at ratio 1 and 15 at ratio 2,
    // and never below 1.
    boxBlurAlpha(soft, std::max(1, int(std::round(7.5 * devicePixelRatio))));
    QImage result = tinted(soft, softShadowColor());
    // The hard edge line: no blur, 1 right and 2.5 down.
    {
        QPainter painter(&result);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(faceOutline(faceRect.translated(1.0, 2.5)), edgeShadowColor());
    }
    cache.insert(key, result);
    return result;
}

// Merging changes only the line height and keeps the blocks' other formats. It reaches the blocks
// present at the call, so callers set the text first.
void applyNotesLineSpacing(QTextDocument *document)
{
    QTextBlockFormat format;
    format.setLineHeight(notesLineSpacing, QTextBlockFormat::LineDistanceHeight);
    QTextCursor cursor(document);
    cursor.select(QTextCursor::Document);
    cursor.mergeBlockFormat(format);
}

void configureNotesDocument(QTextDocument *document, double width)
{
    document->setDefaultFont(notesFont());
    document->setDocumentMargin(0);
    QTextFrameFormat frame = document->rootFrame()->frameFormat();
    frame.setLeftMargin(notesSidePadding);
    frame.setRightMargin(notesSidePadding);
    // The side margin of 5 and top margin of 2 match where CardNotesFace paints its placeholder,
    // so empty and filled notes begin at the same spot.
    frame.setTopMargin(2);
    document->rootFrame()->setFrameFormat(frame);
    if (width > 0)
        document->setTextWidth(width);
    applyNotesLineSpacing(document);
}

QString weekDateRangeText(const QDateTime &date, const WeekCalendar &calendar)
{
    const auto [start, end] = calendar.weekDays(date);
    if (!start.isValid() || !end.isValid())
        return QStringLiteral("Error calculating date range");
    LocalizationManager *texts = LocalizationManager::shared();
    // Only the end carries the year, so a week spanning two years shows the end's year alone.
    const QString startText = QStringLiteral("%1 %2").arg(start.day()).arg(texts->monthName(start.month()).left(3));
    const QString endText =
        QStringLiteral("%1 %2 %3").arg(end.day()).arg(texts->monthName(end.month()).left(3)).arg(end.year());
    return startText + QStringLiteral(" - ") + endText;
}

QString weekLabelText(int weekOfYear)
{
    return LocalizationManager::shared()->localizedString(TranslationKey::week).toUpper() + QLatin1Char(' ')
        + QString::number(weekOfYear);
}

} // namespace CardFaceStyle
