#pragma once

#include <QGraphicsObject>
#include <QImage>
#include <QRegion>
#include <QTransform>
#include <QVarLengthArray>
#include <optional>

// One playing-card face of a card: a white rounded face with its two shadows and
// the content the subclass paints. What the face shows is painted once into an
// image of its own and reused for every frame (the stack moves, scales and turns
// the faces far more often than their content changes); invalidate() paints it
// again on the next frame.
class CardFaceItem : public QGraphicsObject
{
    Q_OBJECT

public:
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
    // Frees the painted image (cards far from the front); it is made again when needed.
    void releaseCache();
    bool hasCache() const { return !m_cache.isNull(); }

protected:
    // Paints the face's content into a face-sized area whose top-left is (0, 0).
    virtual void paintContent(QPainter *painter, const QRectF &face) = 0;

private:
    void render(qreal devicePixelRatio);
    // The face's image already turned and scaled for the device, kept while the
    // face rests on the same device transform, so that a repaint of a resting card
    // (the decorations repaint the window several times a second) is a plain copy.
    bool prepareTurned(const QTransform &itemToDevice);
    // Only within `within` (device pixels) when given.
    void drawTurned(QPainter *painter, const QTransform &deviceToPainter, const QRegion *within);

    QImage m_cache;
    QImage m_turned;
    bool m_turnedValid = false;
    QPoint m_turnedOrigin;
    QTransform m_turnedTransform;
    QTransform m_lastTransform;
    bool m_dirty = true;
    std::optional<QRegion> m_visibleRegion;
    bool m_fastSampling = false;
    // coveredSceneRects() for the scene transform it was worked out for: the
    // clouds ask for it on every frame, and cards at rest do not move.
    mutable std::optional<std::pair<QTransform, QVarLengthArray<QRectF, 2>>> m_covered;
};
