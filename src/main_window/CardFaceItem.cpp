#include "CardFaceItem.h"

#include "CardFaceStyle.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionGraphicsItem>
#include <QWidget>

#include <QTransform>

#include <cmath>

CardFaceItem::CardFaceItem(QGraphicsItem *parent)
    : QGraphicsObject(parent)
{
}

QRectF CardFaceItem::faceRect() const
{
    const QSizeF size = CardFaceStyle::faceSize();
    return QRectF(QPointF(-size.width() / 2.0, -size.height() / 2.0), size);
}

QRectF CardFaceItem::boundingRect() const
{
    return faceRect().marginsAdded(CardFaceStyle::shadowMargins);
}

QPainterPath CardFaceItem::shape() const
{
    QPainterPath path;
    path.addRoundedRect(faceRect(), CardFaceStyle::cornerRadius, CardFaceStyle::cornerRadius);
    return path;
}

void CardFaceItem::invalidate()
{
    m_dirty = true;
    update();
}

void CardFaceItem::releaseCache()
{
    m_cache = QImage();
    m_dirty = true;
}

void CardFaceItem::render(qreal devicePixelRatio)
{
    const QRectF bounds = boundingRect();
    const QSize pixels(int(std::ceil(bounds.width() * devicePixelRatio)),
                       int(std::ceil(bounds.height() * devicePixelRatio)));
    if (m_cache.size() != pixels)
        m_cache = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    m_cache.setDevicePixelRatio(devicePixelRatio);
    m_cache.fill(Qt::transparent);

    QPainter painter(&m_cache);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    const QSizeF size = CardFaceStyle::faceSize();
    painter.drawImage(QPointF(0, 0), CardFaceStyle::shadowImage(size, devicePixelRatio));

    const QRectF face(CardFaceStyle::shadowMargins.left(), CardFaceStyle::shadowMargins.top(), size.width(),
                      size.height());
    QPainterPath outline;
    outline.addRoundedRect(face, CardFaceStyle::cornerRadius, CardFaceStyle::cornerRadius);
    painter.fillPath(outline, Qt::white);
    painter.setClipPath(outline);
    painter.translate(face.topLeft());
    paintContent(&painter, QRectF(QPointF(0, 0), size));
    painter.end();
    m_dirty = false;
}

bool CardFaceItem::isPrepared(qreal devicePixelRatio) const
{
    return !m_dirty && !m_cache.isNull() && qFuzzyCompare(m_cache.devicePixelRatio(), devicePixelRatio);
}

void CardFaceItem::prepare(qreal devicePixelRatio)
{
    if (!isPrepared(devicePixelRatio))
        render(devicePixelRatio);
}

void CardFaceItem::setVisibleRegion(const std::optional<QRegion> &region)
{
    m_visibleRegion = region;
}

void CardFaceItem::setFastSampling(bool fast)
{
    if (fast == m_fastSampling)
        return;
    m_fastSampling = fast;
    if (!fast)
        update();
}

QList<QRectF> CardFaceItem::coveredSceneRects() const
{
    if (!isVisible())
        return {};
    // An axis-aligned rectangle inside a rectangle of half sizes (a, b) turned by t
    // and scaled by s: half sizes s(a cos t - b sin t) and s(b cos t - a sin t).
    // The face's rounded outline holds two such rectangles: its full width less
    // the corners' height, and its full height less the corners' width.
    const QTransform transform = sceneTransform();
    const double scale = std::hypot(transform.m11(), transform.m12());
    const double angle = std::atan2(transform.m12(), transform.m11());
    const double c = std::abs(std::cos(angle));
    const double s = std::abs(std::sin(angle));
    const QPointF centre = transform.map(QPointF(0, 0));
    const QSizeF size = CardFaceStyle::faceSize();
    const double radius = CardFaceStyle::cornerRadius;
    QList<QRectF> rects;
    for (const QSizeF half : {QSizeF(size.width() / 2, size.height() / 2 - radius),
                              QSizeF(size.width() / 2 - radius, size.height() / 2)}) {
        const double halfWidth = scale * (half.width() * c - half.height() * s);
        const double halfHeight = scale * (half.height() * c - half.width() * s);
        if (halfWidth > 0 && halfHeight > 0)
            rects.append(QRectF(centre.x() - halfWidth, centre.y() - halfHeight, 2 * halfWidth, 2 * halfHeight));
    }
    return rects;
}

void CardFaceItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *widget)
{
    if (m_visibleRegion && m_visibleRegion->isEmpty())
        return;
    prepare(widget ? widget->devicePixelRatioF() : painter->device()->devicePixelRatioF());
    painter->save();
    // The face's edges are already smooth inside the image (it has a transparent
    // margin), so the image is drawn with filtering but without edge antialiasing,
    // which would cost the raster engine several times as much for a turned image.
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, !m_fastSampling);
    const QPointF origin = boundingRect().topLeft();
    if (!m_visibleRegion) {
        painter->drawImage(origin, m_cache);
    } else {
        // The region is in scene coordinates; each of its rectangles is drawn on
        // its own under a plain rectangle clip, which the raster engine handles far
        // faster than a clip of several rectangles.
        const QTransform world = painter->worldTransform();
        const QTransform sceneToDevice = sceneTransform().inverted() * world;
        for (const QRect &rect : *m_visibleRegion) {
            painter->save();
            painter->setWorldTransform(sceneToDevice);
            painter->setClipRect(rect, Qt::IntersectClip);
            painter->setWorldTransform(world);
            painter->drawImage(origin, m_cache);
            painter->restore();
        }
    }
    painter->restore();
}
