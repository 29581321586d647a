#pragma once

#include "CardFaceItem.h"

#include <QImage>
#include <QUrl>

// The picture face: the card's picture scaled to fill the face (or an empty
// placeholder) inside a white border, and the highlight while a file is dragged
// over the card in front.
class CardPictureFace : public CardFaceItem
{
    Q_OBJECT

public:
    explicit CardPictureFace(QGraphicsItem *parent = nullptr);

    void setPicture(const QImage &picture);
    QImage picture() const { return m_picture; }
    bool hasPicture() const { return !m_picture.isNull(); }
    // Whether the picture given last has been painted on screen.
    bool isPictureShown() const { return m_pictureShown; }

    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    // Only the card in front takes dropped files.
    void setAcceptsFileDrops(bool accepts);
    void setDropTarget(bool isTarget);
    bool isDropTarget() const { return m_isDropTarget; }

signals:
    void tapped();
    void fileDropped(const QUrl &url);
    void contextMenuRequested(const QPoint &screenPos);
    // The picture given last has been painted on screen for the first time
    // (emitted while painting).
    void pictureShown();

protected:
    ContentPainter contentPainter() const override;
    void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent *event) override;
    void contextMenuEvent(QGraphicsSceneContextMenuEvent *event) override;
    void dragEnterEvent(QGraphicsSceneDragDropEvent *event) override;
    void dragLeaveEvent(QGraphicsSceneDragDropEvent *event) override;
    void dropEvent(QGraphicsSceneDragDropEvent *event) override;

private:
    QImage m_picture;
    bool m_pictureShown = false;
    bool m_acceptsDrops = false;
    bool m_isDropTarget = false;
};
