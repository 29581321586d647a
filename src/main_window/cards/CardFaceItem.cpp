#include "CardFaceItem.h"

#include "BandedPainting.h"
#include "CardFaceStyle.h"
#include "PoolTask.h"

#include <QFontDatabase>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionGraphicsItem>
#include <QTransform>
#include <QWidget>
#include <cmath>

namespace {

// Whether the platform paints text outside the GUI thread. Qt 5's
// QFontDatabase answered it (supportsThreadedFontRendering()); Qt 6.4's has no
// such function, as its painting onto a QImage, text included, is allowed on
// any thread: there the answer is yes. The question is asked wherever the Qt
// built against declares it.
template <typename Fonts = QFontDatabase>
bool platformPaintsTextOnAnyThread()
{
    if constexpr (requires { bool(Fonts::supportsThreadedFontRendering()); })
        return Fonts::supportsThreadedFontRendering();
    else
        return true;
}

std::optional<bool> &paintsOnPoolAnswerForTest()
{
    static std::optional<bool> answer;
    return answer;
}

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
    // One a painting on the pool still reads stays with it.
    if (!image.isNull() && image.isDetached() && spare.size() < spareImageLimit)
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

// Makes `image` one of `size` this item alone holds: a painting on the pool
// may still read the one it had, which is then left to it.
void makeOwn(QImage &image, const QSize &size)
{
    if (image.size() != size || !image.isDetached()) {
        keepSpare(std::move(image));
        image = takeSpare(size);
    }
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
    ++m_version;
    update();
}

void CardFaceItem::releaseCache()
{
    keepSpare(std::move(m_cache));
    keepSpare(std::move(m_turned));
    m_turnedValid = false;
    // What a painting under way brings is not wanted any more either.
    m_job.reset();
}

void CardFaceItem::setDeferredUpdates(bool deferred)
{
    m_deferredUpdates = deferred;
}

namespace {

QSize facePixels(const QRectF &bounds, qreal devicePixelRatio)
{
    return {int(std::ceil(bounds.width() * devicePixelRatio)), int(std::ceil(bounds.height() * devicePixelRatio))};
}

// Paints the face, its shadows and `content` into `image`, made anew unless it
// has the face's size. Any thread.
void paintFace(QImage &image, const QSize &pixels, qreal devicePixelRatio, const CardFaceItem::ContentPainter &content)
{
    if (image.size() != pixels)
        image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);

    QPainter painter(&image);
    const QSizeF size = CardFaceStyle::faceSize();
    // Before smooth sampling is asked for, which would take the copy off Qt
    // 6.4's quick blend (see BandedPainting.h).
    painter.drawImage(QPointF(0, 0), CardFaceStyle::shadowImage(size, devicePixelRatio));
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);

    const QRectF face(CardFaceStyle::shadowMargins.left(), CardFaceStyle::shadowMargins.top(), size.width(),
                      size.height());
    QPainterPath outline;
    outline.addRoundedRect(face, CardFaceStyle::cornerRadius, CardFaceStyle::cornerRadius);
    painter.fillPath(outline, Qt::white);
    painter.setClipPath(outline);
    painter.translate(face.topLeft());
    content(&painter, QRectF(QPointF(0, 0), size));
}

// Draws the face's image turned and scaled by `itemToDevice` into `turned`,
// which covers `deviceBounds` (made anew unless it has their size). Any thread.
void turnFace(QImage &turned, const QImage &face, const QRectF &bounds, const QTransform &itemToDevice,
              const QRect &deviceBounds)
{
    if (turned.size() != deviceBounds.size())
        turned = QImage(deviceBounds.size(), QImage::Format_ARGB32_Premultiplied);
    turned.fill(Qt::transparent);
    QPainter painter(&turned);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setTransform(itemToDevice * QTransform::fromTranslate(-deviceBounds.x(), -deviceBounds.y()));
    BandedPainting::drawImageInDeviceRows(painter, bounds.topLeft(), face);
}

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

void CardFaceItem::render(qreal devicePixelRatio)
{
    const QSize pixels = facePixels(boundingRect(), devicePixelRatio);
    makeOwn(m_cache, pixels);
    paintFace(m_cache, pixels, devicePixelRatio, contentPainter());
    m_cacheVersion = m_version;
}

struct CardFaceItem::Painted
{
    quint64 job = 0;
    // Null when the face's image was only turned.
    QImage face;
    QImage turned;
    QRect turnedBounds;
    std::optional<QTransform> turnedFor;
};

void CardFaceItem::prepareInBackground(const std::optional<QTransform> &itemToDevice, qreal devicePixelRatio)
{
    const bool faceReady = isPrepared(devicePixelRatio);
    if (faceReady && (!itemToDevice || isPreparedFor(*itemToDevice, devicePixelRatio)))
        return;
    if (m_job && m_job->version == m_version && qFuzzyCompare(m_job->devicePixelRatio, devicePixelRatio)
        && (!itemToDevice || (m_job->turnedFor && sameSampling(*itemToDevice, *m_job->turnedFor))))
        return;

    // A newer painting supersedes one under way: only the last one's images are taken.
    m_job = Job{++m_jobCount, m_version, itemToDevice, devicePixelRatio};
    const QRectF bounds = boundingRect();
    const QSize pixels = facePixels(bounds, devicePixelRatio);
    // The face's own image when it is ready (the pool only turns it), or spare
    // memory to paint it into; the pool's painting never touches what is shown.
    ContentPainter content = faceReady ? ContentPainter() : contentPainter();
    QImage face = faceReady ? m_cache : takeSpare(pixels);
    QRect deviceBounds;
    QImage turned;
    if (itemToDevice) {
        deviceBounds = itemToDevice->mapRect(bounds).toAlignedRect();
        if (!deviceBounds.isEmpty())
            turned = takeSpare(deviceBounds.size());
    }
    Painted painted{m_job->serial, {}, std::move(turned), deviceBounds, itemToDevice};
    auto paint = [painted = std::move(painted), face = std::move(face), content = std::move(content), bounds, pixels,
                  devicePixelRatio]() mutable {
        if (content) {
            paintFace(face, pixels, devicePixelRatio, content);
        }
        if (painted.turnedFor && !painted.turnedBounds.isEmpty())
            turnFace(painted.turned, face, bounds, *painted.turnedFor, painted.turnedBounds);
        else
            painted.turnedFor.reset();
        if (content)
            painted.face = std::move(face);
        return std::move(painted);
    };
    // On Qt's global pool, where Qt 6.4's raster engine draws the face whole on
    // the thread that paints it, not in parts beside the main thread's frames
    // (WorkPool.h).
    if (paintsOnPool()) {
        PoolTask::run(paintingPool(), this, std::move(paint),
                      [this](Painted painted) { takePainted(std::move(painted)); });
        return;
    }
    // In a later turn, as the pool's painting would come: the frame that asked
    // for it shows the face's last image first.
    QMetaObject::invokeMethod(
        this, [this, paint = std::move(paint)]() mutable { takePainted(paint()); }, Qt::QueuedConnection);
}

bool CardFaceItem::paintsOnPool()
{
    if (const std::optional<bool> forced = paintsOnPoolAnswerForTest())
        return *forced;
    static const bool answer = platformPaintsTextOnAnyThread();
    return answer;
}

void CardFaceItem::setPaintsOnPoolForTest(std::optional<bool> answer)
{
    paintsOnPoolAnswerForTest() = answer;
}

void CardFaceItem::takePainted(Painted painted)
{
    if (!m_job || m_job->serial != painted.job) {
        keepSpare(std::move(painted.face));
        keepSpare(std::move(painted.turned));
        return;
    }
    const quint64 version = m_job->version;
    m_job.reset();
    if (!painted.face.isNull()) {
        keepSpare(std::move(m_cache));
        m_cache = std::move(painted.face);
        m_cacheVersion = version;
    }
    if (painted.turnedFor) {
        keepSpare(std::move(m_turned));
        m_turned = std::move(painted.turned);
        m_turnedOrigin = painted.turnedBounds.topLeft();
        m_turnedTransform = *painted.turnedFor;
        m_turnedVersion = version;
        m_turnedValid = true;
    }
    update();
    emit prepared();
}

bool CardFaceItem::useTurned(const QTransform &itemToDevice, bool resting, qreal devicePixelRatio)
{
    if (m_turnedValid && m_turnedVersion == m_cacheVersion && sameSampling(itemToDevice, m_turnedTransform)) {
        const QPoint shift(int(std::floor(itemToDevice.dx())) - int(std::floor(m_turnedTransform.dx())),
                           int(std::floor(itemToDevice.dy())) - int(std::floor(m_turnedTransform.dy())));
        m_turnedOrigin += shift;
        m_turnedTransform = itemToDevice;
        return true;
    }
    // A moving face gets a new transform every frame: it is drawn directly, and
    // only a face seen twice on the same transform is worth an image of its own,
    // which the pool makes while the face is drawn directly.
    if (resting)
        prepareInBackground(itemToDevice, devicePixelRatio);
    return false;
}

void CardFaceItem::prepareTurned(const QTransform &itemToDevice)
{
    const QRectF bounds = boundingRect();
    const QRect deviceBounds = itemToDevice.mapRect(bounds).toAlignedRect();
    if (deviceBounds.isEmpty())
        return;
    makeOwn(m_turned, deviceBounds.size());
    turnFace(m_turned, m_cache, bounds, itemToDevice, deviceBounds);
    m_turnedOrigin = deviceBounds.topLeft();
    m_turnedTransform = itemToDevice;
    m_turnedVersion = m_cacheVersion;
    m_turnedValid = true;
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

bool CardFaceItem::hasImageFor(qreal devicePixelRatio) const
{
    return !m_cache.isNull() && qFuzzyCompare(m_cache.devicePixelRatio(), devicePixelRatio);
}

bool CardFaceItem::isPrepared(qreal devicePixelRatio) const
{
    return hasImageFor(devicePixelRatio) && m_cacheVersion == m_version;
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
    return isPrepared(devicePixelRatio) && m_turnedValid && m_turnedVersion == m_version
        && sameSampling(itemToDevice, m_turnedTransform);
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
    const qreal devicePixelRatio = widget ? widget->devicePixelRatioF() : painter->device()->devicePixelRatioF();
    const QTransform itemToDevice = painter->deviceTransform();
    const bool resting =
        sameSampling(itemToDevice, m_lastTransform) || (m_turnedValid && sameSampling(itemToDevice, m_turnedTransform));
    m_lastTransform = itemToDevice;
    if (!isPrepared(devicePixelRatio)) {
        if (m_deferredUpdates && hasImageFor(devicePixelRatio))
            prepareInBackground(resting && !m_fastSampling ? std::optional(itemToDevice) : std::nullopt,
                                devicePixelRatio);
        else
            render(devicePixelRatio);
    }
    // The painter's own base transform (the device's pixel ratio) lies between its
    // world and the device; undoing it gives a world in device pixels.
    const QTransform deviceToPainter = (painter->worldTransform().inverted() * itemToDevice).inverted();
    if (!m_fastSampling && useTurned(itemToDevice, resting, devicePixelRatio)) {
        m_shownVersion = m_turnedVersion;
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
    m_shownVersion = m_cacheVersion;
    painter->save();
    // The face's edges are already smooth inside the image (it has a transparent
    // margin), so the image is drawn with filtering but without edge antialiasing,
    // which would cost the raster engine several times as much for a turned image.
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, !m_fastSampling);
    const QPointF origin = boundingRect().topLeft();
    if (!m_visibleRegion) {
        BandedPainting::drawImageInDeviceRows(*painter, origin, m_cache);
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
            BandedPainting::drawImageInDeviceRows(*painter, origin, m_cache);
            painter->restore();
        }
    }
    painter->restore();
}
