#include "WeekTile.h"

#include "ColorFromHex.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

WeekTile::WeekTile(int week, QWidget *parent) : QWidget(parent), m_week(week)
{
    setFixedHeight(tileHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
}

void WeekTile::setState(bool filled, bool future)
{
    if (filled == m_filled && future == m_future)
        return;
    m_filled = filled;
    m_future = future;
    setCursor(isTappable() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void WeekTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_future ? 0.3 : 1.0);
    const QRectF tile = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(tile, 6, 6);
    painter.fillPath(path, m_filled ? colorFromHex(u"CFFF99") : QColor(Qt::white));
    if (m_filled) {
        QColor shade = Qt::black;
        shade.setAlphaF(0.05f);
        painter.fillPath(path, shade);
    }
    QColor outline = Qt::gray;
    outline.setAlphaF(0.2f);
    painter.setPen(QPen(outline, 1));
    painter.drawPath(path);

    QFont font = painter.font();
    font.setPixelSize(11);
    painter.setFont(font);
    QColor number = Qt::black;
    if (m_future)
        number.setAlphaF(0.3f);
    painter.setPen(number);
    painter.drawText(rect(), Qt::AlignCenter, QString::number(m_week));
}

void WeekTile::mousePressEvent(QMouseEvent *event)
{
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void WeekTile::mouseReleaseEvent(QMouseEvent *event)
{
    const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    if (click && isTappable())
        emit tapped(m_week);
}

void WeekTile::enterEvent(QEnterEvent *)
{
    emit hovered(true, m_week);
}

void WeekTile::leaveEvent(QEvent *)
{
    emit hovered(false, m_week);
}
