#include "CardFaceItem.h"

#include "CardFaceStyle.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionGraphicsItem>
#include <QWidget>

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
    const double m = CardFaceStyle::shadowMargin;
    return faceRect().adjusted(-m, -m, m, m);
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
    const double margin = CardFaceStyle::shadowMargin;
    painter.drawImage(QPointF(0, 0), CardFaceStyle::shadowImage(size, devicePixelRatio));

    const QRectF face(margin, margin, size.width(), size.height());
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

void CardFaceItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *widget)
{
    prepare(widget ? widget->devicePixelRatioF() : painter->device()->devicePixelRatioF());
    painter->drawImage(boundingRect().topLeft(), m_cache);
}
