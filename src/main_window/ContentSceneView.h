#pragma once

#include <QGraphicsView>
#include <QImage>
#include <QList>
#include <QSizeF>
#include <QUrl>

// The view of the main window's content scene: the sky gradient behind, then the
// clouds, the cards and the grain as scene items (SceneLayers). Raster viewport,
// no frame, no scroll bars; the scene rect always equals the viewport rect.
//
// It is the focusable part of the content: while it has the keyboard focus and no
// item of the scene holds the focus (a notes editor), the down and up arrow keys
// become card steps (+10 and -10). File URLs dropped where no scene item takes
// them are handed on as a drop on the whole window.
class ContentSceneView : public QGraphicsView
{
    Q_OBJECT

public:
    static constexpr double downArrowDelta = 10.0;
    static constexpr double upArrowDelta = -10.0;

    explicit ContentSceneView(QGraphicsScene *scene, QWidget *parent = nullptr);

    // The sky for a view `height` points tall at `ratio` device pixels per point:
    // one column of `rows` device pixels, and the whole sky `width` device pixels
    // wide made from it. Both have the pixels of the gradient painted directly.
    static QImage skyColumn(int rows, qreal ratio, qreal height);
    static QImage skyImage(const QImage &column, int width);

    // True while file URLs are dragged over a part of the view no item takes.

signals:
    void sceneSizeChanged(const QSizeF &size);
    // An arrow key, as a scroll delta.
    void keyStepRequested(double delta);
    void windowDropHoverChanged(bool hovering);
    void windowFilesDropped(const QList<QUrl> &urls);

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void drawBackground(QPainter *painter, const QRectF &rect) override;
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void setWindowDropHover(bool hovering);

    bool m_windowDropHover = false;
    // The sky, made once for the view's size and copied on every repaint, and
    // the column it is made from.
    QImage m_sky;
    QImage m_skyColumn;
    QSize m_skyPaintedSize; // the device size of the last paint of the sky
};
