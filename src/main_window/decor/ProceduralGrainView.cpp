#include "ProceduralGrainView.h"

#include "BandedPainting.h"
#include "Decorations.h"
#include "FirstFrame.h"
#include "GrainNoise.h"
#include "PoolTask.h"

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QRandomGenerator>
#include <QScreen>
#include <QStyleOptionGraphicsItem>
#include <QWindow>
#include <cmath>
#include <utility>

ProceduralGrainView::ProceduralGrainView(QGraphicsItem *parent)
    : QGraphicsObject(parent), m_active(Decorations::enabled())
{
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
    setAcceptDrops(false);
    setFlag(QGraphicsItem::ItemUsesExtendedStyleOption, true); // exposedRect
    setVisible(m_active);

    m_clock = &Decorations::monotonicSeconds;

    m_timer.setInterval(regenerationInterval);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_followsFrames) {
            // No frame came for longer than a period: tick on the timer until they come again.
            m_timer.setInterval(m_interval);
            tick();
            present();
        } else {
            tick();
        }
    });
    m_presentationTimer.setSingleShot(true);
    m_presentationTimer.setInterval(presentationWait);
    connect(&m_presentationTimer, &QTimer::timeout, this, &ProceduralGrainView::present);
}

// A rendering still running when the view goes finishes on the pool; its result
// is dropped.
ProceduralGrainView::~ProceduralGrainView() = default;

QRectF ProceduralGrainView::boundingRect() const
{
    return QRectF(QPointF(0, 0), m_area);
}

void ProceduralGrainView::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (m_noiseImage.isNull() || m_area.isEmpty())
        return;
    painter->save();
    // Black with the darkening as alpha: source-over multiplies what lies beneath
    // by the grey grain (see GrainNoise).
    painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
    const QSizeF imageSize = m_noiseImage.deviceIndependentSize();
    if (imageSize == m_area) {
        BandedPainting::drawImage(*painter, QPointF(0, 0), m_noiseImage, option->exposedRect);
    } else {
        // Between a resize and the texture made for it: fill the area, centred, clipped.
        QSizeF filled = imageSize;
        filled.scale(m_area, Qt::KeepAspectRatioByExpanding);
        const QRectF area(QPointF(0, 0), m_area);
        painter->setClipRect(area, Qt::IntersectClip);
        painter->drawImage(QRectF(area.center() - QPointF(filled.width() / 2, filled.height() / 2), filled),
                           m_noiseImage);
    }
    painter->restore();
}

qreal ProceduralGrainView::backingScale(const QScreen *screen)
{
    return screen ? screen->devicePixelRatio() : fallbackScale;
}

void ProceduralGrainView::setRegenerationInterval(std::chrono::milliseconds interval)
{
    m_interval = interval;
}

void ProceduralGrainView::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

void ProceduralGrainView::setAreaSize(const QSizeF &size)
{
    if (size != m_area) {
        prepareGeometryChange();
        m_area = size;
    }
    if (!m_active || m_area.isEmpty())
        return;
    if (!m_appeared) {
        m_appeared = true;
        startNoiseTimer(m_area);
    } else {
        handleGrainSizeChange(m_area);
    }
}

void ProceduralGrainView::startNoiseTimer(const QSizeF &size)
{
    // The first texture comes with the first tick (or with an earlier resize).
    m_currentSize = size;
    m_nextTickDue = m_clock() + std::chrono::duration<double>(m_interval).count();
    restartTimer();
}

void ProceduralGrainView::restartTimer()
{
    // While frames come, the timer waits a little longer than a period, so that
    // it never fires beside them.
    m_timer.start(m_followsFrames ? m_interval + m_presentationTimer.intervalAsDuration() : m_interval);
}

void ProceduralGrainView::tick()
{
    const double now = m_clock();
    const double period = std::chrono::duration<double>(m_interval).count();
    // Due times keep to their grid, so that frames a little early or late keep
    // the period on average; after a pause it starts anew.
    m_nextTickDue += period;
    if (m_nextTickDue <= now)
        m_nextTickDue = now + period;
    // Nobody sees the grain of a hidden or minimised window.
    if (shownInSomeView())
        generateNoise();
}

void ProceduralGrainView::handleGrainSizeChange(const QSizeF &size)
{
    if (size == m_currentSize)
        return;
    m_currentSize = size;
    generateNoise();
}

void ProceduralGrainView::generateNoise()
{
    // A texture is the size of the window: made while the window opens, it would
    // slow the first frame, which has no grain yet anyway.
    if (FirstFrame::isPending()) {
        if (!std::exchange(m_awaitingFirstFrame, true))
            FirstFrame::whenShown(this, [this] {
                m_awaitingFirstFrame = false;
                generateNoise();
            });
        return;
    }
    ++m_renderRequests;
    const qreal scale = screenScale();
    const QSizeF size = m_currentSize;
    const QSize devicePixels(int(std::ceil(size.width() * scale)), int(std::ceil(size.height() * scale)));
    const QSize fieldPixels = devicePixels + QSize(fieldMargin, fieldMargin);
    // The newest field, waiting or shown, serves as long as it is made for this size.
    const Texture &latest = m_waiting.field.isNull() ? m_shown : m_waiting;
    if (!m_rendering && latest.field.size() == fieldPixels && latest.field.devicePixelRatio() == scale) {
        const QImage field = latest.field;
        await(field, nextOffset(field, devicePixels, latest.offset));
        return;
    }
    if (m_rendering) {
        // One rendering at a time; the newest request follows when it ends.
        m_pending = true;
        return;
    }
    m_pending = false;
    ++m_fieldRenderings;
    const QSize crop = GrainNoise::cropSize(size, scale);
    const quint64 seed = QRandomGenerator::global()->generate64();
    m_rendering = true;
    PoolTask::run(
        this,
        [devicePixels, crop, scale, seed] {
            QImage field = GrainNoise::render(devicePixels, crop, grainOpacity, seed, fieldMargin);
            field.setDevicePixelRatio(scale);
            return field;
        },
        [this](QImage field) { takeResult(std::move(field)); });
}

QPoint ProceduralGrainView::nextOffset(const QImage &field, const QSize &devicePixels, const QPoint &from)
{
    const int roomX = std::max(0, field.width() - devicePixels.width());
    const int roomY = std::max(0, field.height() - devicePixels.height());
    QRandomGenerator *random = QRandomGenerator::global();
    QPoint offset;
    // Almost every draw is far enough; a few tries make it all but certain.
    for (int attempt = 0; attempt < 16; ++attempt) {
        offset = QPoint(random->bounded(roomX + 1), random->bounded(roomY + 1));
        if (std::max(std::abs(offset.x() - from.x()), std::abs(offset.y() - from.y())) >= minimumJump)
            break;
    }
    return offset;
}

void ProceduralGrainView::await(QImage field, const QPoint &offset)
{
    m_waiting = {std::move(field), offset};
    if (!m_followsFrames)
        present();
    else if (!m_presentationTimer.isActive())
        m_presentationTimer.start();
}

void ProceduralGrainView::setFollowsFrames(bool follows)
{
    m_followsFrames = follows;
    if (m_timer.isActive())
        restartTimer();
    if (!follows)
        present();
}

void ProceduralGrainView::setPresentationWait(std::chrono::milliseconds wait)
{
    m_presentationTimer.setInterval(wait);
}

void ProceduralGrainView::frameTicked()
{
    // The timer runs from the grain's appearance on.
    const double tolerance = std::chrono::duration<double>(frameTolerance).count();
    if (m_followsFrames && m_timer.isActive() && m_clock() >= m_nextTickDue - tolerance) {
        tick();
        restartTimer();
    }
    present();
}

void ProceduralGrainView::takeResult(QImage field)
{
    m_rendering = false;
    if (!field.isNull()) {
        // A texture still waiting is overtaken.
        const QSize devicePixels = field.size() - QSize(fieldMargin, fieldMargin);
        const QPoint offset = nextOffset(field, devicePixels, QPoint(-minimumJump, -minimumJump));
        await(std::move(field), offset);
    }
    if (m_pending)
        generateNoise();
}

void ProceduralGrainView::present()
{
    m_presentationTimer.stop();
    if (m_waiting.field.isNull())
        return;
    m_shown = std::exchange(m_waiting, Texture{});
    // The window onto the field, sharing its pixels.
    const QImage &field = m_shown.field;
    const QSize devicePixels = field.size() - QSize(fieldMargin, fieldMargin);
    const uchar *first = field.constBits() + qsizetype(m_shown.offset.y()) * field.bytesPerLine()
        + qsizetype(m_shown.offset.x()) * (field.depth() / 8);
    m_noiseImage = QImage(first, devicePixels.width(), devicePixels.height(), field.bytesPerLine(), field.format());
    m_noiseImage.setDevicePixelRatio(field.devicePixelRatio());
    // Asked of the scene as the clouds ask for their frames, so that both join
    // one repaint; an item's own update would come as a second one.
    if (QGraphicsScene *inScene = scene())
        inScene->update(sceneBoundingRect());
    emit noiseImageChanged();
}

qreal ProceduralGrainView::screenScale() const
{
    // The screen of the window showing the grain; the primary screen otherwise.
    if (scene()) {
        for (QGraphicsView *view : scene()->views()) {
            if (QWindow *window = view->window()->windowHandle(); window && window->screen())
                return backingScale(window->screen());
        }
    }
    return backingScale(QGuiApplication::primaryScreen());
}

bool ProceduralGrainView::shownInSomeView() const
{
    if (!isVisible() || !scene())
        return false;
    const auto views = scene()->views();
    if (views.isEmpty())
        return true; // not in a window yet (tests drive the scene directly)
    for (QGraphicsView *view : views)
        if (view->isVisible() && !view->window()->isMinimized())
            return true;
    return false;
}
