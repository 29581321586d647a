#pragma once

#include "Decorations.h"

#include <QGraphicsObject>
#include <QImage>
#include <QSizeF>
#include <QTimer>
#include <chrono>

class QScreen;

// A faint film grain over the whole content: a random-noise texture multiplied
// onto everything beneath at opacity 0.15, made anew every 0.3 s and at once
// when the size changes. The texture is made on a worker thread and only
// swapped in on the main thread. Takes no clicks, hover or drops, so they reach
// the items beneath. The owner keeps the area equal to the scene rect with
// setAreaSize(); the first non-empty area is the moment the grain appears.
// With decorations switched off the item stays hidden and idle.
//
// The noise is made on the worker once for each size, as a field a little larger
// than the view (fieldMargin device pixels more each way); every new texture
// after that is the view's window onto the field at another random offset,
// jumping at least minimumJump pixels so that no grain is seen to slide. Noise
// is independent from pixel to pixel, so each window is as fresh as a new
// rendering, and a tick costs no rendering at all.
//
// A new texture repaints the whole window. When another decoration repaints on
// a frame tick (the clouds), the grain can follow those frames: its 0.3 s period
// is then counted on those frames (the frame nearest to each due time brings the
// new texture, so both share one repaint and one wake-up), its own timer only
// standing in should the frames stop; a texture finished on the worker waits
// for the next frame, at most presentationWait.
class ProceduralGrainView : public QGraphicsObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds regenerationInterval{300};
    static constexpr qreal grainOpacity = 0.15;
    // Device pixels per point when no screen can be asked.
    static constexpr qreal fallbackScale = 2.0;
    static constexpr std::chrono::milliseconds presentationWait{100};
    // Extra device pixels of noise field to the right and below the view.
    static constexpr int fieldMargin = 128;
    // Shortest move of the window onto the field between two textures, device pixels.
    static constexpr int minimumJump = 24;
    // While following frames, a frame this close before a due time brings the
    // new texture (half a frame of the clouds, whose frames come every 75 ms), so
    // that the period stays 0.3 s on average.
    static constexpr std::chrono::milliseconds frameTolerance{37};

    using Clock = Decorations::Clock;

    explicit ProceduralGrainView(QGraphicsItem *parent = nullptr);
    ~ProceduralGrainView() override;

    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    bool isActive() const { return m_active; }
    // The texture shown (a copy).
    QImage noiseImage() const { return m_noiseImage.copy(); }
    // The size the grain was last rendered or requested for, in points.
    QSizeF currentSize() const { return m_currentSize; }
    // How many renderings were asked for so far (timer ticks and size changes).
    int renderRequests() const { return m_renderRequests; }
    // How many noise fields the worker has made so far (one per size).
    int fieldRenderings() const { return m_fieldRenderings; }
    // Where the texture shown lies on its noise field, device pixels.
    QPoint noiseOffset() const { return m_shown.offset; }

    static qreal backingScale(const QScreen *screen);

    // Tests shorten the period; takes effect at the next start of the timer.
    void setRegenerationInterval(std::chrono::milliseconds interval);
    void setClock(Clock clock);

    // Whether the period is counted on frameTicked() and a finished texture
    // waits for it; off at first.
    void setFollowsFrames(bool follows);
    // Tests lengthen the wait for a frame tick.
    void setPresentationWait(std::chrono::milliseconds wait);
    // A texture that has come and waits for a frame tick.
    bool hasWaitingTexture() const { return !m_waiting.field.isNull(); }

public slots:
    void setAreaSize(const QSizeF &size);
    // A frame of the decoration followed is being made: a new texture when one
    // is due, and a waiting texture, join it.
    void frameTicked();

signals:
    // A new texture has been swapped in.
    void noiseImageChanged();

private:
    void startNoiseTimer(const QSizeF &size);
    void tick();
    void restartTimer();
    void handleGrainSizeChange(const QSizeF &size);
    void generateNoise();
    void takeResult(QImage field);
    void present();
    qreal screenScale() const;
    bool shownInSomeView() const;
    // A new window onto `field`, at least minimumJump away from `from`.
    static QPoint nextOffset(const QImage &field, const QSize &devicePixels, const QPoint &from);
    void await(QImage field, const QPoint &offset);

    // A noise field and the window onto it that makes one texture.
    struct Texture
    {
        QImage field;
        QPoint offset;
    };

    bool m_active = false;
    bool m_appeared = false;
    QSizeF m_area;
    QSizeF m_currentSize;
    Texture m_shown;
    // The texture shown: the window onto m_shown's field, sharing its pixels.
    QImage m_noiseImage;
    // A texture waiting for the next frame tick.
    Texture m_waiting;
    bool m_followsFrames = false;
    QTimer m_presentationTimer;
    // The period's own timer; while following frames it only stands in for
    // frames that stopped coming.
    QTimer m_timer;
    std::chrono::milliseconds m_interval = regenerationInterval;
    Clock m_clock;
    double m_nextTickDue = 0; // clock seconds
    bool m_rendering = false; // a field is being made on the pool
    bool m_awaitingFirstFrame = false;
    bool m_pending = false; // a rendering was asked for while one was running
    int m_renderRequests = 0;
    int m_fieldRenderings = 0;
};
