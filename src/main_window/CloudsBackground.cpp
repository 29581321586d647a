#include "CloudsBackground.h"

#include "Decorations.h"
#include "ImageResources.h"

#include <QElapsedTimer>
#include <QGraphicsItem>
#include <QPainter>
#include <QRandomGenerator>
#include <QStyleOptionGraphicsItem>
#include <cmath>

// One cloud picture. It keeps a copy scaled to the device and already faded to
// the cloud opacity, so a frame only blends pixels (no scaling, no extra pass).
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
    }

    QRectF boundingRect() const override { return QRectF(0, 0, CloudsViewModel::cloudSize, CloudsViewModel::cloudSize); }

    void paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QPixmap &picture = prepared(ratio);
        if (picture.isNull())
            return;
        const QSizeF size = picture.deviceIndependentSize();
        const QPointF topLeft((CloudsViewModel::cloudSize - size.width()) / 2,
                              (CloudsViewModel::cloudSize - size.height()) / 2);
        painter->save();
        painter->setCompositionMode(QPainter::CompositionMode_Screen);
        painter->drawPixmap(topLeft, picture);
        painter->restore();
    }

private:
    const QPixmap &prepared(qreal ratio)
    {
        if (m_ratio == ratio)
            return m_prepared;
        m_ratio = ratio;
        m_prepared = QPixmap();
        const QPixmap source = ImageResources::pixmap(m_name);
        if (source.isNull())
            return m_prepared;
        // Fit into the cloud frame with the aspect ratio kept.
        QSizeF points = source.deviceIndependentSize();
        points.scale(CloudsViewModel::cloudSize, CloudsViewModel::cloudSize, Qt::KeepAspectRatio);
        const QSize pixels = (points * ratio).toSize();
        QImage image = source.toImage()
                           .convertToFormat(QImage::Format_ARGB32_Premultiplied)
                           .scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        {
            // Fade every premultiplied channel to the cloud opacity.
            QPainter fade(&image);
            fade.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            fade.fillRect(image.rect(), QColor(0, 0, 0, qRound(CloudsBackground::cloudOpacity * 255)));
        }
        m_prepared = QPixmap::fromImage(std::move(image));
        m_prepared.setDevicePixelRatio(ratio);
        return m_prepared;
    }

    QString m_name;
    qreal m_ratio = 0;
    QPixmap m_prepared;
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

    m_frameTimer.setInterval(frameIntervalMs);
    connect(&m_frameTimer, &QTimer::timeout, this, &CloudsBackground::updatePositions);
}

CloudsBackground::~CloudsBackground() = default;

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
            return m_items[i]->mapRectToParent(m_items[i]->boundingRect());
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
