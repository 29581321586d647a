#pragma once

#include <QFutureWatcher>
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
// A new texture repaints the whole window. When another decoration repaints on
// a frame tick (the clouds), the grain can follow those frames: a finished
// texture then waits for the next tick, at most presentationWait, so that the
// window repaints once for both instead of twice.
class ProceduralGrainView : public QGraphicsObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds regenerationInterval{300};
    static constexpr qreal grainOpacity = 0.15;
    // Device pixels per point when no screen can be asked.
    static constexpr qreal fallbackScale = 2.0;
    static constexpr std::chrono::milliseconds presentationWait{100};

    explicit ProceduralGrainView(QGraphicsItem *parent = nullptr);
    ~ProceduralGrainView() override;

    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    bool isActive() const { return m_active; }
    QImage noiseImage() const { return m_noiseImage; }
    // The size the grain was last rendered or requested for, in points.
    QSizeF currentSize() const { return m_currentSize; }
    // How many renderings were asked for so far (timer ticks and size changes).
    int renderRequests() const { return m_renderRequests; }

    static qreal backingScale(const QScreen *screen);

    // Tests shorten the period; takes effect at the next start of the timer.
    void setRegenerationInterval(std::chrono::milliseconds interval);

    // Whether a finished texture waits for frameTicked(); off at first.
    void setFollowsFrames(bool follows);
    // Tests lengthen the wait for a frame tick.
    void setPresentationWait(std::chrono::milliseconds wait);
    // A texture that has come and waits for a frame tick.
    bool hasWaitingTexture() const { return !m_waitingImage.isNull(); }

public slots:
    void setAreaSize(const QSizeF &size);
    // A frame of the decoration followed is being made: a waiting texture joins it.
    void frameTicked();

signals:
    // A new texture has been swapped in.
    void noiseImageChanged();

private:
    void startNoiseTimer(const QSizeF &size);
    void handleGrainSizeChange(const QSizeF &size);
    void generateNoise();
    void takeResult();
    void present();
    qreal screenScale() const;
    bool shownInSomeView() const;

    bool m_active = false;
    bool m_appeared = false;
    QSizeF m_area;
    QSizeF m_currentSize;
    QImage m_noiseImage;
    // The image shown before the current one, painted over by the next rendering.
    QImage m_spareImage;
    // A finished texture waiting for the next frame tick.
    QImage m_waitingImage;
    bool m_followsFrames = false;
    QTimer m_presentationTimer;
    QTimer m_timer;
    QFutureWatcher<QImage> m_watcher;
    bool m_awaitingFirstFrame = false;
    bool m_pending = false; // a rendering was asked for while one was running
    int m_renderRequests = 0;
};
