#include "CardFaceItem.h"

#include "BandedPainting.h"
#include "CardFaceStyle.h"

#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionGraphicsItem>
#include <QTransform>
#include <QWidget>
#include <cmath>

namespace {

// Painted images of faces that went away (let go far from the front, or with
// their card when another year is shown; a new card often rests where an old
// one did, at the same turn and size), kept for the next faces to paint: a
// new image's memory is faulted in page by page as it is first filled, which
// costs a new card's first frame more than its drawing. Main thread only, as
// the faces are.
constexpr qsizetype spareImageLimit = 16;

QList<QImage> &spareImages()
{
    static QList<QImage> spare;
    return spare;
}

void keepSpare(QImage &&image)
{
    QList<QImage> &spare = spareImages();
    if (!image.isNull() && spare.size() < spareImageLimit)
        spare.append(std::move(image));
    image = QImage();
}

QImage takeSpare(const QSize &size)
{
    QList<QImage> &spare = spareImages();
    for (qsizetype i = spare.size() - 1; i >= 0; --i) {
        if (spare.at(i).size() == size) {
            QImage image = spare.takeAt(i);
            image.setDevicePixelRatio(1.0);
            return image;
        }
    }
    return QImage(size, QImage::Format_ARGB32_Premultiplied);
}

} // namespace

CardFaceItem::CardFaceItem(QGraphicsItem *parent) : QGraphicsObject(parent)
{
}

CardFaceItem::~CardFaceItem()
{
    keepSpare(std::move(m_cache));
    keepSpare(std::move(m_turned));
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
    m_turnedValid = false;
    update();
}

void CardFaceItem::releaseCache()
{
    keepSpare(std::move(m_cache));
    keepSpare(std::move(m_turned));
    m_turnedValid = false;
    m_dirty = true;
}

void CardFaceItem::render(qreal devicePixelRatio)
{
    const QRectF bounds = boundingRect();
    const QSize pixels(int(std::ceil(bounds.width() * devicePixelRatio)),
                       int(std::ceil(bounds.height() * devicePixelRatio)));
    if (m_cache.size() != pixels) {
        keepSpare(std::move(m_cache));
        m_cache = takeSpare(pixels);
    }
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
    m_turnedValid = false;
}

namespace {

// Transforms that place the face on the same device pixels, up to whole pixels
// of translation.
bool sameSampling(const QTransform &a, const QTransform &b)
{
    const auto fraction = [](qreal v) { return v - std::floor(v); };
    return a.type() <= QTransform::TxRotate && b.type() <= QTransform::TxRotate && a.m11() == b.m11()
        && a.m12() == b.m12() && a.m21() == b.m21() && a.m22() == b.m22() && fraction(a.dx()) == fraction(b.dx())
        && fraction(a.dy()) == fraction(b.dy());
}

} // namespace

bool CardFaceItem::prepareTurned(const QTransform &itemToDevice)
{
    if (m_turnedValid && sameSampling(itemToDevice, m_turnedTransform)) {
        const QPoint shift(int(std::floor(itemToDevice.dx())) - int(std::floor(m_turnedTransform.dx())),
                           int(std::floor(itemToDevice.dy())) - int(std::floor(m_turnedTransform.dy())));
        m_turnedOrigin += shift;
        m_turnedTransform = itemToDevice;
        return true;
    }
    // A moving face gets a new transform every frame: it is drawn directly, and
    // only a face seen twice on the same transform is worth an image of its own.
    // The image's memory is kept for the next rest: giving it back on the first
    // frame of a step would cost that frame more than the drawing.
    const bool resting = sameSampling(itemToDevice, m_lastTransform);
    m_lastTransform = itemToDevice;
    m_turnedValid = false;
    if (!resting)
        return false;

    const QRect bounds = itemToDevice.mapRect(boundingRect()).toAlignedRect();
    if (bounds.isEmpty())
        return false;
    if (m_turned.size() != bounds.size()) {
        keepSpare(std::move(m_turned));
        m_turned = takeSpare(bounds.size());
    }
    m_turned.fill(Qt::transparent);
    QPainter painter(&m_turned);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setTransform(itemToDevice * QTransform::fromTranslate(-bounds.x(), -bounds.y()));
    painter.drawImage(boundingRect().topLeft(), m_cache);
    painter.end();
    m_turnedOrigin = bounds.topLeft();
    m_turnedTransform = itemToDevice;
    m_turnedValid = true;
    return true;
}

void CardFaceItem::drawTurned(QPainter *painter, const QTransform &deviceToPainter, const QRegion *within)
{
    // Drawn one device pixel to one image pixel, so the copy samples nothing.
    painter->save();
    painter->setWorldTransform(deviceToPainter);
    if (within)
        BandedPainting::drawImageWithin(*painter, m_turnedOrigin, m_turned, *within);
    else
        BandedPainting::drawImage(*painter, m_turnedOrigin, m_turned);
    painter->restore();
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

void CardFaceItem::prepareFor(const QTransform &itemToDevice, qreal devicePixelRatio)
{
    prepare(devicePixelRatio);
    if (isPreparedFor(itemToDevice, devicePixelRatio))
        return;
    // Taken as a face seen at rest on that transform.
    m_lastTransform = itemToDevice;
    prepareTurned(itemToDevice);
}

bool CardFaceItem::isPreparedFor(const QTransform &itemToDevice, qreal devicePixelRatio) const
{
    return isPrepared(devicePixelRatio) && m_turnedValid && sameSampling(itemToDevice, m_turnedTransform);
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

QVarLengthArray<QRectF, 2> CardFaceItem::coveredSceneRects() const
{
    if (!isVisible())
        return {};
    // An axis-aligned rectangle inside a rectangle of half sizes (a, b) turned by t
    // and scaled by s: half sizes s(a cos t - b sin t) and s(b cos t - a sin t).
    // The face's rounded outline holds two such rectangles: its full width less
    // the corners' height, and its full height less the corners' width.
    const QTransform transform = sceneTransform();
    if (m_covered && m_covered->first == transform)
        return m_covered->second;
    const double scale = std::hypot(transform.m11(), transform.m12());
    const double angle = std::atan2(transform.m12(), transform.m11());
    const double c = std::abs(std::cos(angle));
    const double s = std::abs(std::sin(angle));
    const QPointF centre = transform.map(QPointF(0, 0));
    const QSizeF size = CardFaceStyle::faceSize();
    const double radius = CardFaceStyle::cornerRadius;
    QVarLengthArray<QRectF, 2> rects;
    for (const QSizeF half :
         {QSizeF(size.width() / 2, size.height() / 2 - radius), QSizeF(size.width() / 2 - radius, size.height() / 2)}) {
        const double halfWidth = scale * (half.width() * c - half.height() * s);
        const double halfHeight = scale * (half.height() * c - half.width() * s);
        if (halfWidth > 0 && halfHeight > 0)
            rects.append(QRectF(centre.x() - halfWidth, centre.y() - halfHeight, 2 * halfWidth, 2 * halfHeight));
    }
    m_covered.emplace(transform, rects);
    return rects;
}

void CardFaceItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *widget)
{
    if (m_visibleRegion && m_visibleRegion->isEmpty())
        return;
    prepare(widget ? widget->devicePixelRatioF() : painter->device()->devicePixelRatioF());
    const QTransform itemToDevice = painter->deviceTransform();
    // The painter's own base transform (the device's pixel ratio) lies between its
    // world and the device; undoing it gives a world in device pixels.
    const QTransform deviceToPainter = (painter->worldTransform().inverted() * itemToDevice).inverted();
    if (!m_fastSampling && prepareTurned(itemToDevice)) {
        if (!m_visibleRegion) {
            drawTurned(painter, deviceToPainter, nullptr);
            return;
        }
        const QTransform sceneToDevice = sceneTransform().inverted() * itemToDevice;
        QRegion visible;
        for (const QRect &rect : *m_visibleRegion) {
            // Whole pixels inside the scene rectangle, as the clip of a direct draw takes them.
            visible += sceneToDevice.mapRect(QRectF(rect)).toAlignedRect();
        }
        drawTurned(painter, deviceToPainter, &visible);
        return;
    }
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
