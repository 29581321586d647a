/*
 * Draws an embedded scroll-area editor in the scene from a cached image whenever it is neither
 * focused nor hovered. setEditor connects the scroll bars, the text document, the caret and the
 * selection, and filters the editor's events, so that each change that alters its look calls
 * dropCachedImage, which marks the image stale and schedules a repaint. paint() renders the proxy
 * into the image through the painter's world transform, snapped to a whole device pixel. It reuses
 * that image until it is dropped or the transform or bounds change.
 */
#include "CachedEditorProxy.h"

#include "BandedPainting.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionGraphicsItem>
#include <QTextDocument>
#include <QTextEdit>
#include <cmath>

CachedEditorProxy::CachedEditorProxy(QGraphicsItem *parent) : QGraphicsProxyWidget(parent)
{
    // Without hover events m_hovered would never change, and a pointed-at editor would keep
    // showing its stale image.
    setAcceptHoverEvents(true);
}

void CachedEditorProxy::setEditor(QAbstractScrollArea *editor)
{
    setWidget(editor);
    // Scrolling or a content-size change moves what the viewport shows.
    for (QScrollBar *bar : {editor->verticalScrollBar(), editor->horizontalScrollBar()}) {
        connect(bar, &QScrollBar::valueChanged, this, &CachedEditorProxy::dropCachedImage);
        connect(bar, &QScrollBar::rangeChanged, this, &CachedEditorProxy::dropCachedImage);
    }
    // Typing, caret moves and selection change pixels without touching either scroll bar.
    if (auto *text = qobject_cast<QTextEdit *>(editor)) {
        connect(text->document(), &QTextDocument::contentsChanged, this, &CachedEditorProxy::dropCachedImage);
        connect(text, &QTextEdit::cursorPositionChanged, this, &CachedEditorProxy::dropCachedImage);
        connect(text, &QTextEdit::selectionChanged, this, &CachedEditorProxy::dropCachedImage);
    }
    editor->installEventFilter(this);
}

void CachedEditorProxy::dropCachedImage()
{
    // Only the first change after a rendering schedules a repaint.
    if (!m_imageValid)
        return;
    m_imageValid = false;
    update();
}

bool CachedEditorProxy::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::PaletteChange:
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::LanguageChange:
    case QEvent::EnabledChange:
    case QEvent::DynamicPropertyChange:
        dropCachedImage();
        break;
    default:
        break;
    }
    // The filter only listens: every event still reaches the editor.
    return QGraphicsProxyWidget::eventFilter(watched, event);
}

void CachedEditorProxy::hoverEnterEvent(QGraphicsSceneHoverEvent *event)
{
    m_hovered = true;
    QGraphicsProxyWidget::hoverEnterEvent(event);
}

void CachedEditorProxy::hoverLeaveEvent(QGraphicsSceneHoverEvent *event)
{
    m_hovered = false;
    QGraphicsProxyWidget::hoverLeaveEvent(event);
}

bool CachedEditorProxy::drawsLive() const
{
    return !widget() || hasFocus() || widget()->hasFocus() || m_hovered;
}

void CachedEditorProxy::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget)
{
    const QTransform world = painter->worldTransform();
    // Without a device there is no pixel ratio to size an image by.
    if (drawsLive() || !painter->device()) {
        m_image = QImage();
        m_imageValid = false;
        QGraphicsProxyWidget::paint(painter, option, widget);
        return;
    }
    const QRectF bounds = boundingRect();
    // Moving or zooming the view changes the world transform and so forces a new rendering.
    if (!m_imageValid || world != m_imageTransform || bounds != m_imageRect) {
        const qreal dpr = painter->device()->devicePixelRatioF();
        const QRectF onDevice = world.mapRect(bounds);
        // Example: a left edge of 10.3 at ratio 2 gives floor(20.6)/2 = 10.0, so the image starts
        // on device pixel 20. A right edge of 110.3 then gives ceil(220.6 - 20) + 1 = 202 pixels.
        const QPointF origin(std::floor(onDevice.left() * dpr) / dpr, std::floor(onDevice.top() * dpr) / dpr);
        // Drawn at a whole device pixel, the copy rasterizes exactly as the editor would.
        const QSize size(int(std::ceil(onDevice.right() * dpr - origin.x() * dpr)) + 1,
                         int(std::ceil(onDevice.bottom() * dpr - origin.y() * dpr)) + 1);
        if (size.isEmpty()) {
            QGraphicsProxyWidget::paint(painter, option, widget);
            return;
        }
        if (m_image.size() != size)
            m_image = QImage(size, QImage::Format_ARGB32_Premultiplied);
        m_image.setDevicePixelRatio(dpr);
        // A reused buffer still holds the last rendering.
        m_image.fill(Qt::transparent);
        QPainter imagePainter(&m_image);
        imagePainter.setRenderHints(painter->renderHints());
        imagePainter.setWorldTransform(world * QTransform::fromTranslate(-origin.x(), -origin.y()));
        QStyleOptionGraphicsItem whole(*option);
        // The whole editor is cached, not only the part this paint exposed.
        whole.exposedRect = bounds;
        QGraphicsProxyWidget::paint(&imagePainter, &whole, widget);
        imagePainter.end();
        m_imageValid = true;
        m_imageTransform = world;
        m_imageOrigin = origin;
        m_imageRect = bounds;
    }
    painter->save();
    const QTransform toImage = QTransform::fromTranslate(m_imageOrigin.x(), m_imageOrigin.y());
    // The exposed rectangle is taken from item to image coordinates, so only that part is copied.
    const QRectF exposed = (world * toImage.inverted()).mapRect(option->exposedRect);
    // The world transform is a translation only, so the image's pixels land unscaled on device
    // pixels.
    painter->setWorldTransform(toImage);
    // In bands, like the other pictures the decorations repaint many times a second.
    BandedPainting::drawImage(*painter, QPointF(0, 0), m_image, exposed);
    painter->restore();
}
