#include "CloudsBackground.h"

#include "BandedPainting.h"
#include "Decorations.h"
#include "FirstFrame.h"
#include "ImageResources.h"
#include "PoolTask.h"

#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QGuiApplication>
#include <QPainter>
#include <QRandomGenerator>
#include <QScreen>
#include <QStyleOptionGraphicsItem>
#include <QVarLengthArray>
#include <cmath>

namespace {

QPointF pictureTopLeft(const QImage &picture)
{
    const QSizeF size = picture.deviceIndependentSize();
    return QPointF((CloudsViewModel::cloudSize - size.width()) / 2, (CloudsViewModel::cloudSize - size.height()) / 2);
}

// Safe on any thread.
PreparedCloud prepareCloud(const QString &name, qreal ratio)
{
    PreparedCloud result;
    const QImage source = ImageResources::image(name);
    if (source.isNull())
        return result;
    // Fit into the cloud frame with the aspect ratio kept.
    QSizeF points = source.deviceIndependentSize();
    points.scale(CloudsViewModel::cloudSize, CloudsViewModel::cloudSize, Qt::KeepAspectRatio);
    QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                       .scaled((points * ratio).toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    int top = image.height(), bottom = -1, left = image.width(), right = -1;
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Grey pictures have equal channels; anything else blends by its mean.
            const QRgb pixel = line[x];
            const int strength =
                qRound((qRed(pixel) + qGreen(pixel) + qBlue(pixel)) / 3.0 * CloudsBackground::cloudOpacity);
            line[x] = qRgba(strength, strength, strength, strength);
            if (strength == 0)
                continue;
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            left = std::min(left, x);
            right = std::max(right, x);
        }
    }
    image.setDevicePixelRatio(ratio);
    if (bottom >= 0)
        result.coverage = QRectF(left / ratio, top / ratio, (right - left + 1) / ratio, (bottom - top + 1) / ratio)
                              .translated(pictureTopLeft(image))
                              .toAlignedRect();
    result.image = std::move(image);
    return result;
}

} // namespace

CloudsBackground::CloudsBackground(QGraphicsItem *parent) : QGraphicsObject(parent), m_active(Decorations::enabled())
{
    setFlag(QGraphicsItem::ItemUsesExtendedStyleOption, true); // exposedRect
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
    setAcceptDrops(false);
    setVisible(m_active);

    m_clock = &Decorations::monotonicSeconds;

    for (const auto &cloud : m_model.clouds())
        m_clouds.push_back({cloud.name, {}, {}});
    // The clouds start out of sight: their pictures are made once the window's
    // first frame is out.
    if (m_active)
        FirstFrame::whenShown(this, [this] { preparePictures(); });

    m_frameTimer.setInterval(frameInterval);
    connect(&m_frameTimer, &QTimer::timeout, this, [this] {
        updatePositions();
        emit frameTicked();
    });
}

// A preparation still running when the clouds go finishes on the pool; its
// result is dropped.
CloudsBackground::~CloudsBackground() = default;

void CloudsBackground::preparePictures()
{
    // Decoding and scaling eight pictures would hold up the window as it opens,
    // so it happens on a worker; the clouds start out of sight anyway.
    QStringList names;
    for (const Cloud &cloud : m_clouds)
        names.append(cloud.name);
    const QScreen *screen = QGuiApplication::primaryScreen();
    const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
    PoolTask::run(
        this,
        [names, ratio] {
            QList<PreparedCloud> prepared;
            for (const QString &name : names)
                prepared.append(prepareCloud(name, ratio));
            return prepared;
        },
        [this](QList<PreparedCloud> prepared) {
            setPrepared(std::move(prepared));
            emit picturesReady();
        });
}

QRectF CloudsBackground::boundingRect() const
{
    return QRectF(QPointF(0, 0), m_area);
}

void CloudsBackground::setPrepared(QList<PreparedCloud> prepared)
{
    for (qsizetype i = 0; i < prepared.size() && i < qsizetype(m_clouds.size()); ++i) {
        Cloud &cloud = m_clouds[i];
        update(cloud.coveredRect());
        cloud.prepared = std::move(prepared[i]);
        update(cloud.coveredRect());
    }
}

// Each cloud is screen-blended over what lies beneath at the cloud opacity. The
// cloud pictures are grey (no hue), and for a grey picture the screen blend
// d + s(1 - d) is exactly source-over of white whose coverage is the picture's
// premultiplied grey s: s + d(1 - s). So a cloud is drawn from a copy scaled to
// the device and turned into white of that coverage (opacity included) with a
// plain source-over blend, the raster engine's fastest path. Until its picture
// is ready a cloud covers nothing and draws nothing.
void CloudsBackground::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QRectF exposed = option->exposedRect.isEmpty() ? boundingRect() : option->exposedRect;
    painter->save();
    painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
    for (Cloud &cloud : m_clouds) {
        if (cloud.prepared.image.isNull())
            continue;
        const QRectF part = cloud.coveredRect().intersected(exposed);
        if (part.isEmpty())
            continue;
        if (ratio != cloud.prepared.image.devicePixelRatio()) {
            // Moved to a screen of another density: redo the copy (same coverage in points).
            cloud.prepared.image = prepareCloud(cloud.name, ratio).image;
            if (cloud.prepared.image.isNull())
                continue;
        }
        BandedPainting::drawImage(*painter, cloud.topLeft + pictureTopLeft(cloud.prepared.image), cloud.prepared.image,
                                  part);
    }
    painter->restore();
}

void CloudsBackground::setOccluders(Occluders occluders)
{
    m_occluders = std::move(occluders);
}

void CloudsBackground::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

void CloudsBackground::setAreaSize(const QSizeF &size)
{
    if (size == m_area)
        return;
    prepareGeometryChange();
    m_area = size;
    if (m_active && !m_appeared && !m_area.isEmpty())
        appear();
    updatePositions();
}

void CloudsBackground::appear()
{
    m_appeared = true;
    m_appearedAt = m_clock();
    for (const auto &cloud : m_model.clouds())
        startCloudDrift(cloud, m_area.width());
    updateTimer();
}

void CloudsBackground::startCloudDrift(const CloudsViewModel::TimedCloud &cloud, qreal width)
{
    const double duration = CloudDrift::minimumDuration
        + QRandomGenerator::global()->generateDouble() * (CloudDrift::maximumDuration - CloudDrift::minimumDuration);
    m_drifts.insert(cloud.id, CloudDrift(width, CloudsViewModel::cloudSize, cloud.initialDelay, duration));
}

double CloudsBackground::elapsed() const
{
    return m_clock() - m_appearedAt;
}

std::optional<qreal> CloudsBackground::xOffset(const QUuid &id) const
{
    const auto it = m_drifts.constFind(id);
    if (it == m_drifts.cend())
        return std::nullopt;
    return it->offsetAt(elapsed());
}

const CloudDrift *CloudsBackground::drift(const QUuid &id) const
{
    const auto it = m_drifts.constFind(id);
    return it == m_drifts.cend() ? nullptr : &*it;
}

QRectF CloudsBackground::cloudRect(const QUuid &id) const
{
    const auto &clouds = m_model.clouds();
    for (size_t i = 0; i < clouds.size(); ++i)
        if (clouds[i].id == id)
            return QRectF(m_clouds[i].topLeft, QSizeF(CloudsViewModel::cloudSize, CloudsViewModel::cloudSize));
    return QRectF();
}

void CloudsBackground::updatePositions()
{
    const auto &clouds = m_model.clouds();
    const double now = m_appeared ? elapsed() : 0.0;
    const qreal half = CloudsViewModel::cloudSize / 2;
    // For each cloud that moved, where it was and where it is now.
    QVarLengthArray<QRegion, 8> changes;
    for (size_t i = 0; i < clouds.size(); ++i) {
        const auto &cloud = clouds[i];
        std::optional<qreal> offset;
        if (const auto it = m_drifts.constFind(cloud.id); it != m_drifts.cend())
            offset = it->offsetAt(now);
        // Before its first round a cloud waits out of sight at the start
        // position of the current width.
        const qreal x = offset.value_or(CloudDrift::startOffset(m_area.width(), CloudsViewModel::cloudSize));
        // Whole points keep the picture on the pixel grid: a plain blend, no resampling.
        const QPointF topLeft(std::round(m_area.width() / 2 + x - half),
                              std::round(m_area.height() / 2 + cloud.yOffset - half));
        Cloud &picture = m_clouds[i];
        if (picture.topLeft == topLeft)
            continue;
        if (!picture.prepared.coverage.isEmpty()) {
            QRegion change(picture.coveredRect().toAlignedRect());
            change += picture.prepared.coverage.translated(topLeft).toAlignedRect();
            changes.append(change);
        }
        picture.topLeft = topLeft;
    }
    if (changes.isEmpty())
        return;
    // What the cards cover does not change when a cloud moves behind them. Each
    // cloud's change is worked out on its own: a region of all of them would be
    // cut into bands wherever any cloud starts or ends, and each band repainted
    // as a rectangle of its own.
    QVarLengthArray<QRect, 32> hidden;
    if (m_occluders) {
        const QTransform fromScene = sceneTransform().inverted();
        for (const QRect &rect : m_occluders()) {
            const QRect inner = fromScene.mapRect(QRectF(rect)).toAlignedRect().adjusted(1, 1, -1, -1);
            if (!inner.isEmpty())
                hidden.append(inner);
        }
    }
    QGraphicsScene *inScene = scene();
    for (QRegion &change : changes) {
        const QRect reach = change.boundingRect();
        for (const QRect &inner : hidden) {
            if (inner.intersects(reach))
                change -= inner;
        }
        // One update per rectangle: an item's own updates would merge into one
        // rectangle around all moving clouds.
        if (inScene) {
            for (const QRect &rect : std::as_const(change))
                inScene->update(mapRectToScene(QRectF(rect)));
        }
    }
}

QVariant CloudsBackground::itemChange(GraphicsItemChange change, const QVariant &value)
{
    if (change == ItemVisibleHasChanged || change == ItemSceneHasChanged)
        updateTimer();
    return QGraphicsObject::itemChange(change, value);
}

void CloudsBackground::updateTimer()
{
    // Positions follow from the time since appearance, so pausing while hidden
    // loses nothing.
    const bool run = m_active && m_appeared && isVisible() && scene();
    if (run && !m_frameTimer.isActive()) {
        m_frameTimer.start();
        updatePositions();
    } else if (!run) {
        m_frameTimer.stop();
    }
}
