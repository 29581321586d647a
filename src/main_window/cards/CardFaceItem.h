#pragma once

#include <QGraphicsObject>
#include <QImage>
#include <QRegion>
#include <QTransform>
#include <QVarLengthArray>
#include <functional>
#include <optional>

// One playing-card face of a card: a white rounded face with its two shadows and
// the content the subclass paints. What the face shows is painted once into an
// image of its own and reused for every frame (the stack moves, scales and turns
// the faces far more often than their content changes); invalidate() paints it
// again on the next frame.
//
// Painting an image, or turning it for where the face rests, costs a frame's
// worth of the main thread or more, so the stack has most of it done on the
// painting pool (paintingPool(), prepareInBackground): a face keeps showing its last image until
// the new one is in place, and a resting face is drawn turned on the fly until
// its turned image has come. That pool is Qt's global pool because of how Qt
// 6.4's raster engine draws (see WorkPool.h): on one of that pool's threads a
// face's draws run whole on that thread. A face holds text, so where the
// platform cannot paint text off the main thread the same painting runs on the
// main thread in a later turn instead (paintsOnPool).
class CardFaceItem : public QGraphicsObject
{
    Q_OBJECT

public:
    // What the face shows, painted on a face-sized area whose top-left is (0, 0).
    // It holds copies of all it needs, so that a worker may run it while the face
    // changes.
    using ContentPainter = std::function<void(QPainter *painter, const QRectF &face)>;

    explicit CardFaceItem(QGraphicsItem *parent = nullptr);
    ~CardFaceItem() override;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    // The face itself, centred on the item's origin.
    QRectF faceRect() const;

    void invalidate();

    // The part of the face that is not hidden behind faces in front of it, in
    // scene coordinates; only that part is drawn. Nothing: the whole face.
    void setVisibleRegion(const std::optional<QRegion> &region);
    // Faces far from the front are sampled without filtering while the stack moves
    // (a fraction of the cost); they are drawn filtered again when it rests.
    void setFastSampling(bool fast);
    // Rectangles of the scene that the face surely covers (inside its rounded,
    // turned outline: one as wide and one as tall as the corners allow); none
    // while the face is not shown.
    QVarLengthArray<QRectF, 2> coveredSceneRects() const;
    // Paints the face's image now if it is out of date (done ahead of need for the
    // cards next to the front, so a step never waits for it).
    void prepare(qreal devicePixelRatio);
    bool isPrepared(qreal devicePixelRatio) const;
    // Also makes the image turned and scaled for `itemToDevice` (where the face
    // will rest on screen), so that its first paint there is a plain copy.
    void prepareFor(const QTransform &itemToDevice, qreal devicePixelRatio);
    // Whether the face has an image turned for `itemToDevice` ready.
    bool isPreparedFor(const QTransform &itemToDevice, qreal devicePixelRatio) const;
    // Has the face's image painted on the painting pool (or in a later turn of
    // the main thread: paintsOnPool), and with `itemToDevice` also turned for it;
    // prepared() follows once both are in place. Until then the face shows what
    // it showed. Nothing is started when the face is prepared already or a
    // painting of it as it is now is under way.
    void prepareInBackground(const std::optional<QTransform> &itemToDevice, qreal devicePixelRatio);
    bool isPreparingInBackground() const { return m_job.has_value(); }
    // Whether prepareInBackground paints on the painting pool: only where the
    // platform paints text on any thread.
    static bool paintsOnPool();
    // A test's answer in place of the platform's; nothing gives the question back to the platform.
    static void setPaintsOnPoolForTest(std::optional<bool> answer);
    // A changed face that has an image already keeps showing it while the new
    // one is painted on the pool (cards other than the one in front); otherwise
    // its next frame paints it.
    void setDeferredUpdates(bool deferred);
    // Whether the last frame showed the face as it is now, not an image of it
    // from before its last change.
    bool isShownCurrent() const { return m_shownVersion == m_version; }
    // Frees the painted image (cards far from the front); it is made again when needed.
    void releaseCache();
    bool hasCache() const { return !m_cache.isNull(); }

signals:
    // A painting of prepareInBackground's is in place.
    void prepared();

protected:
    virtual ContentPainter contentPainter() const = 0;

private:
    struct Job
    {
        quint64 serial = 0;
        quint64 version = 0;
        std::optional<QTransform> turnedFor;
        qreal devicePixelRatio = 1.0;
    };
    struct Painted;

    void render(qreal devicePixelRatio);
    // Whether the face has an image for `devicePixelRatio`, current or from before its last change.
    bool hasImageFor(qreal devicePixelRatio) const;
    void takePainted(Painted painted);
    // Whether a resting face has an image turned for `itemToDevice`: the one it
    // had, shifted by whole pixels. A face seen resting on a transform without
    // one has it made on the pool.
    bool useTurned(const QTransform &itemToDevice, bool resting, qreal devicePixelRatio);
    // The face's image already turned and scaled for the device, kept while the
    // face rests on the same device transform, so that a repaint of a resting card
    // (the decorations repaint the window several times a second) is a plain copy.
    void prepareTurned(const QTransform &itemToDevice);
    // Only within `within` (device pixels) when given.
    void drawTurned(QPainter *painter, const QTransform &deviceToPainter, const QRegion *within);

    QImage m_cache;
    QImage m_turned;
    bool m_turnedValid = false;
    QPoint m_turnedOrigin;
    QTransform m_turnedTransform;
    QTransform m_lastTransform;
    // Each change of the face counts up; the images remember what they show.
    quint64 m_version = 1;
    quint64 m_cacheVersion = 0;
    quint64 m_turnedVersion = 0;
    quint64 m_shownVersion = 0;
    std::optional<Job> m_job;
    quint64 m_jobCount = 0;
    bool m_deferredUpdates = false;
    std::optional<QRegion> m_visibleRegion;
    bool m_fastSampling = false;
    // coveredSceneRects() for the scene transform it was worked out for: the
    // clouds ask for it on every frame, and cards at rest do not move.
    mutable std::optional<std::pair<QTransform, QVarLengthArray<QRectF, 2>>> m_covered;
};
