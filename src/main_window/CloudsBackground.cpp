#include "CloudsBackground.h"

#include "BandedPainting.h"
#include "Decorations.h"
#include "ImageResources.h"

#include <QElapsedTimer>
#include <QGraphicsItem>
#include <QGuiApplication>
#include <QScreen>
#include <QtConcurrent>
#include <QPainter>
#include <QRandomGenerator>
#include <QStyleOptionGraphicsItem>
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

// One cloud, screen-blended over what lies beneath at the cloud opacity. The
// cloud pictures are grey (no hue), and for a grey picture the screen blend
// d + s(1 - d) is exactly source-over of white whose coverage is the picture's
// premultiplied grey s: s + d(1 - s). So the item draws a copy scaled to the
// device and turned into white of that coverage (opacity included) with a plain
// source-over blend, the raster engine's fastest path. Until its picture is
// ready the item covers nothing and draws nothing.
class CloudItem : public QGraphicsItem
{
public:
    CloudItem(QString name, QGraphicsItem *parent)
        : QGraphicsItem(parent)
        , m_name(std::move(name))
    {
        setAcceptedMouseButtons(Qt::NoButton);
        setAcceptHoverEvents(false);
        setAcceptDrops(false);
        setFlag(QGraphicsItem::ItemIsFocusable, false);
        setFlag(QGraphicsItem::ItemUsesExtendedStyleOption, true); // exposedRect
    }

    const QString &name() const { return m_name; }

    // Only the part of the frame the cloud covers: a moving cloud repaints no
    // more of the window than that.
    QRectF boundingRect() const override { return m_prepared.coverage; }

    void setPrepared(PreparedCloud prepared)
    {
        prepareGeometryChange();
        m_prepared = std::move(prepared);
    }

    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *) override
    {
        if (m_prepared.image.isNull())
            return;
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        if (ratio != m_prepared.image.devicePixelRatio()) {
            // Moved to a screen of another density: redo the copy (same coverage in points).
            m_prepared.image = prepareCloud(m_name, ratio).image;
            if (m_prepared.image.isNull())
                return;
        }
        painter->save();
        painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
        BandedPainting::drawImage(*painter, pictureTopLeft(m_prepared.image), m_prepared.image, option->exposedRect);
        painter->restore();
    }

private:
    QString m_name;
    PreparedCloud m_prepared;
};

CloudsBackground::CloudsBackground(QGraphicsItem *parent)
    : QGraphicsObject(parent)
    , m_active(Decorations::enabled())
{
    setFlag(QGraphicsItem::ItemHasNoContents, true);
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
    setAcceptDrops(false);
    setVisible(m_active);

    static QElapsedTimer monotonic;
    if (!monotonic.isValid())
        monotonic.start();
    m_clock = [] { return monotonic.nsecsElapsed() / 1e9; };

    for (const auto &cloud : m_model.clouds())
        m_items.push_back(new CloudItem(cloud.name, this));
    if (m_active)
        preparePictures();

    m_frameTimer.setInterval(frameIntervalMs);
    connect(&m_frameTimer, &QTimer::timeout, this, &CloudsBackground::updatePositions);
}

CloudsBackground::~CloudsBackground()
{
    // A preparation still running finishes on its worker; its result is dropped.
    m_preparation.disconnect(this);
}

void CloudsBackground::preparePictures()
{
    // Decoding and scaling eight pictures would hold up the window as it opens,
    // so it happens on a worker; the clouds start out of sight anyway.
    QStringList names;
    for (const CloudItem *item : m_items)
        names.append(item->name());
    const QScreen *screen = QGuiApplication::primaryScreen();
    const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
    connect(&m_preparation, &QFutureWatcher<QList<PreparedCloud>>::finished, this, [this] {
        const QList<PreparedCloud> prepared = m_preparation.result();
        for (qsizetype i = 0; i < prepared.size() && i < qsizetype(m_items.size()); ++i)
            m_items[i]->setPrepared(prepared[i]);
        emit picturesReady();
    });
    m_preparation.setFuture(QtConcurrent::run([names, ratio] {
        QList<PreparedCloud> prepared;
        for (const QString &name : names)
            prepared.append(prepareCloud(name, ratio));
        return prepared;
    }));
}

QRectF CloudsBackground::boundingRect() const
{
    return QRectF(QPointF(0, 0), m_area);
}

void CloudsBackground::paint(QPainter *, const QStyleOptionGraphicsItem *, QWidget *)
{
    // The clouds are children; the background itself has no pixels.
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
            return QRectF(m_items[i]->pos(), QSizeF(CloudsViewModel::cloudSize, CloudsViewModel::cloudSize));
    return QRectF();
}

void CloudsBackground::updatePositions()
{
    const auto &clouds = m_model.clouds();
    const double now = m_appeared ? elapsed() : 0.0;
    const qreal half = CloudsViewModel::cloudSize / 2;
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
        if (m_items[i]->pos() != topLeft)
            m_items[i]->setPos(topLeft);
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
