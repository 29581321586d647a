#pragma once

#include "CloudDrift.h"
#include "CloudsViewModel.h"
#include "Decorations.h"

#include <QGraphicsObject>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QSizeF>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

// A cloud picture made ready for drawing: scaled to the device, turned into
// white of the screen strength, and the part of the cloud frame it covers.
struct PreparedCloud
{
    QImage image;
    QRectF coverage; // item coordinates, whole points
};

// The drifting clouds behind the cards: eight cloud pictures (300 x 300 points,
// opacity 0.6, screen blend) glide from left to right across the area, each at
// its own height, start delay and speed, over and over. Takes no clicks, hover
// or drops. The owner keeps the area equal to the scene rect with setAreaSize();
// the first non-empty area is the moment the clouds appear and fixes their
// paths. With decorations switched off the item stays hidden and idle.
//
// The item draws all clouds itself over a fixed bounding rect, so that a move
// repaints only what changed: the cloud's old and new place, less what the
// occluders (opaque things in front, the cards) hide.
class CloudsBackground : public QGraphicsObject
{
    Q_OBJECT

public:
    // How often the clouds' positions are brought up to date while they move:
    // every 75 ms, a step of three to four points for clouds this slow and soft,
    // which keeps the idle window's cost low (each frame costs the same, however
    // little it draws). Four frames make one period of the grain, whose new
    // textures join these frames.
    static constexpr std::chrono::milliseconds frameInterval{75};
    static constexpr qreal cloudOpacity = 0.6;

    using Clock = Decorations::Clock;
    // Rectangles of the scene that something opaque in front covers right now.
    using Occluders = std::function<QList<QRect>()>;

    explicit CloudsBackground(QGraphicsItem *parent = nullptr);
    ~CloudsBackground() override;

    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    bool isActive() const { return m_active; }
    const CloudsViewModel &model() const { return m_model; }

    // The cloud's current horizontal offset from the area's centre, once its
    // first round has begun (nothing before).
    std::optional<qreal> xOffset(const QUuid &id) const;
    // The path fixed at appearance; null before.
    const CloudDrift *drift(const QUuid &id) const;
    // The cloud's 300 x 300 frame, in item coordinates.
    QRectF cloudRect(const QUuid &id) const;

    void setClock(Clock clock);
    void setOccluders(Occluders occluders);
    // Brings every cloud to where it belongs now; the frame timer calls it.
    void updatePositions();

public slots:
    void setAreaSize(const QSizeF &size);

signals:
    // The cloud pictures are loaded and ready to draw (they are prepared on a worker).
    void picturesReady();
    // The frame timer has brought the clouds up to date; their repaint is asked for.
    void frameTicked();

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant &value) override;

private:
    void preparePictures();
    void appear();
    void startCloudDrift(const CloudsViewModel::TimedCloud &cloud, qreal width);
    double elapsed() const;
    void updateTimer();
    void setPrepared(QList<PreparedCloud> prepared);

    struct Cloud
    {
        QString name;
        PreparedCloud prepared;
        QPointF topLeft; // of its 300 x 300 frame, item coordinates
        QRectF coveredRect() const { return prepared.coverage.translated(topLeft); }
    };

    CloudsViewModel m_model;
    QSizeF m_area;
    bool m_active = false;
    bool m_appeared = false;
    double m_appearedAt = 0;
    Clock m_clock;
    QHash<QUuid, CloudDrift> m_drifts;
    std::vector<Cloud> m_clouds; // in drawing order
    Occluders m_occluders;
    QTimer m_frameTimer;
};
