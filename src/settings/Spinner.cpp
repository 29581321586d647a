/*
 * Draws a faint full ring with a 100-degree arc over it, and a timer turns the arc 30 degrees
 * every 40 ms by repainting. The timer runs only between show and hide events, so a hidden spinner
 * schedules no repaints.
 */
#include "Spinner.h"

#include <QPainter>

Spinner::Spinner(int diameter, QWidget *parent) : QWidget(parent), m_diameter(diameter)
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer.setInterval(40);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void Spinner::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is an eighth of the diameter, but never under 1.5: a 16 px spinner gets 2, a 10 px
    // one 1.5. The box is inset by the pen width so the stroke stays inside the widget.
    const qreal pen = std::max(1.5, m_diameter / 8.0);
    const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    QColor color = m_color.isValid() ? m_color : palette().color(QPalette::WindowText);
    QColor faint = color;
    faint.setAlphaF(0.2);
    painter.setPen(QPen(faint, pen));
    painter.drawEllipse(box);
    painter.setPen(QPen(color, pen, Qt::SolidLine, Qt::RoundCap));
    // Qt arc angles are sixteenths of a degree and run counter-clockwise, so negating the growing
    // m_angle moves the arc clockwise.
    painter.drawArc(box, -m_angle * 16, 100 * 16);
}

void Spinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer.start();
}

void Spinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}
