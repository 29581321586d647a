/*
 * Paints the picture face. It shows the picture scaled to fill the face or, without one, a tinted
 * backdrop with a photo symbol. A wide white border goes over either, and while a file is dragged
 * over the face a highlight with a download symbol comes last. Changing the picture or the drop
 * state invalidates the image, and paint() reports pictureShown() once a widget has shown the
 * current picture. Mouse, context-menu and drop events become tapped(), contextMenuRequested() and
 * fileDropped().
 */
#include "CardPictureFace.h"

#include "CardFaceStyle.h"
#include "SymbolIcons.h"

#include <QGraphicsSceneContextMenuEvent>
#include <QGraphicsSceneDragDropEvent>
#include <QGraphicsSceneMouseEvent>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>

using namespace CardFaceStyle;

CardPictureFace::CardPictureFace(QGraphicsItem *parent) : CardFaceItem(parent)
{
    setAcceptedMouseButtons(Qt::LeftButton);
}

void CardPictureFace::setPicture(const QImage &picture)
{
    // Only clearing an already empty picture is skipped; any other call, even with the same image,
    // repaints and waits for the picture to be shown again.
    if (picture.isNull() && m_picture.isNull())
        return;
    m_picture = picture;
    m_pictureShown = false;
    invalidate();
}

void CardPictureFace::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget)
{
    CardFaceItem::paint(painter, option, widget);
    // Not while an image from before the picture came is what is shown.
    if (!m_picture.isNull() && !m_pictureShown && widget && isShownCurrent()) {
        m_pictureShown = true;
        emit pictureShown();
    }
}

void CardPictureFace::setAcceptsFileDrops(bool accepts)
{
    m_acceptsDrops = accepts;
    setAcceptDrops(accepts);
    // Turning drops off also clears a highlight left by a drag under way.
    if (!accepts)
        setDropTarget(false);
}

void CardPictureFace::setDropTarget(bool isTarget)
{
    if (isTarget == m_isDropTarget)
        return;
    m_isDropTarget = isTarget;
    invalidate();
}

CardFaceItem::ContentPainter CardPictureFace::contentPainter() const
{
    return [picture = m_picture, isDropTarget = m_isDropTarget](QPainter *painter, const QRectF &face) {
        QPainterPath outline;
        outline.addRoundedRect(face, cornerRadius, cornerRadius);

        if (!picture.isNull()) {
            // Scaled to fill: the aspect ratio kept, the overflow cut away.
            const QSizeF source = picture.deviceIndependentSize();
            // The larger factor covers both sides. For example, a 400 × 300 picture on a 278 ×
            // 389.2 face takes max(0.695, 1.297) = 1.297; it is drawn 519 × 389.2, centred, and
            // reaches about 120.5 past each side.
            const double factor = std::max(face.width() / source.width(), face.height() / source.height());
            const QSizeF drawn = source * factor;
            const QRectF target(face.center().x() - drawn.width() / 2, face.center().y() - drawn.height() / 2,
                                drawn.width(), drawn.height());
            painter->drawImage(target, picture);
        } else {
            QColor backdrop = pictureBackdropColor();
            backdrop.setAlphaF(0.4);
            painter->fillPath(outline, backdrop);
            QColor symbol = Qt::black;
            symbol.setAlphaF(0.1);
            const double side = 34.0;
            SymbolIcons::paint(*painter, QStringLiteral("photo.on.rectangle.angled"),
                               QRectF(face.center().x() - side / 2, face.center().y() - side / 2, side, side), symbol);
        }

        // The white border: 18 wide, centred on a rounded outline inset by 6.
        QPainterPath border;
        // The 18-wide pen reaches 9 on each side of this outline, from 3 beyond the face's edge to
        // 15 inside it; its corner radius is one less than the face's.
        const QRectF borderRect = face.adjusted(borderInset, borderInset, -borderInset, -borderInset);
        border.addRoundedRect(borderRect, cornerRadius - 1, cornerRadius - 1);
        QPen pen(Qt::white, borderStrokeWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter->strokePath(border, pen);

        // Drawn last, so the highlight lies over both the picture and the border.
        if (isDropTarget) {
            painter->fillPath(outline, pictureBackdropColor());
            QColor symbol = Qt::white;
            symbol.setAlphaF(0.7);
            const double side = 50.0;
            SymbolIcons::paint(*painter, QStringLiteral("square.and.arrow.down.fill"),
                               QRectF(face.center().x() - side / 2, face.center().y() - side / 2, side, side), symbol);
        }
    };
}

void CardPictureFace::mousePressEvent(QGraphicsSceneMouseEvent *event)
{
    event->accept();
}

void CardPictureFace::mouseReleaseEvent(QGraphicsSceneMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && shape().contains(event->pos()))
        emit tapped();
}

void CardPictureFace::contextMenuEvent(QGraphicsSceneContextMenuEvent *event)
{
    event->accept();
    emit contextMenuRequested(event->screenPos());
}

void CardPictureFace::dragEnterEvent(QGraphicsSceneDragDropEvent *event)
{
    // Without at least one URL the enter is ignored and the face gets no highlight.
    if (!m_acceptsDrops || !event->mimeData()->hasUrls() || event->mimeData()->urls().isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setDropTarget(true);
}

void CardPictureFace::dragLeaveEvent(QGraphicsSceneDragDropEvent *event)
{
    setDropTarget(false);
    event->accept();
}

void CardPictureFace::dropEvent(QGraphicsSceneDragDropEvent *event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    // Checked again because drops can be turned off during a drag; only the first URL is passed
    // on.
    if (!m_acceptsDrops || urls.isEmpty()) {
        event->ignore();
        setDropTarget(false);
        return;
    }
    event->acceptProposedAction();
    emit fileDropped(urls.constFirst());
}
