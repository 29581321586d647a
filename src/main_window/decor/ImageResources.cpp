/*
 * Looks bundled PNG pictures up by name, gives them a device pixel ratio of 2 so sizes read in
 * points, caches pixmaps, and draws one fitted into a rectangle.
 */
#include "ImageResources.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QRegularExpression>

namespace {

constexpr qreal kBundledScale = 2.0;

QString resourcePath(const QString &name)
{
    // Plain names only, so a name can never reach outside the images folder.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9_]+$"));
    // Dots, slashes, other characters or an empty name give an empty path, which has() treats as
    // unknown.
    if (!plainName.match(name).hasMatch())
        return QString();
    return QStringLiteral(":/images/%1.png").arg(name);
}

} // namespace

namespace ImageResources {

bool has(const QString &name)
{
    const QString path = resourcePath(name);
    return !path.isEmpty() && QFile::exists(path);
}

QPixmap pixmap(const QString &name)
{
    // Only bundled pictures are kept, so the cache is bounded by the bundle.
    static QHash<QString, QPixmap> cache;
    const auto cached = cache.constFind(name);
    if (cached != cache.cend())
        return *cached;
    if (!has(name))
        return QPixmap();
    QPixmap result;
    if (!result.load(resourcePath(name), "PNG"))
        return QPixmap();
    result.setDevicePixelRatio(kBundledScale);
    cache.insert(name, result);
    return result;
}

QImage image(const QString &name)
{
    if (!has(name))
        return QImage();
    // No cache here, so each call decodes the file again.
    QImage result;
    if (!result.load(resourcePath(name), "PNG"))
        return QImage();
    result.setDevicePixelRatio(kBundledScale);
    return result;
}

void paint(QPainter &painter, const QString &name, const QRectF &rect)
{
    const QPixmap picture = pixmap(name);
    if (picture.isNull() || rect.isEmpty())
        return;
    // Fit inside rect and centre: a 100 x 50 picture in a 40 x 40 rect becomes 40 x 20, placed 10
    // points down.
    QSizeF size = picture.deviceIndependentSize();
    size.scale(rect.size(), Qt::KeepAspectRatio);
    const QRectF target(rect.center() - QPointF(size.width() / 2, size.height() / 2), size);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawPixmap(target, picture, QRectF(picture.rect()));
    painter.restore();
}

} // namespace ImageResources
