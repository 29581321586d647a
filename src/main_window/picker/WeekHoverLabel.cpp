/*
 * Draws a floating two-line label: a month name above a date range, on a rounded, nearly opaque
 * white box with a soft shadow. setTexts stores both strings, resizes the widget to sizeHint and
 * repaints. sizeHint and paintEvent measure with the same fonts and padding constants, so the box
 * drawn in paintEvent fits the measured text. The widget ignores the mouse, so events go to
 * whatever lies beneath it.
 */
#include "WeekHoverLabel.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace {
constexpr int horizontalPadding = 12;
constexpr int verticalPadding = 6;
constexpr int lineSpacing = 4;
// Margin kept free on every side for the shadow: the box is inset by it, and the shadow layers
// grow back into it.
constexpr int shadowRadius = 4;
} // namespace

WeekHoverLabel::WeekHoverLabel(QWidget *parent) : QWidget(parent)
{
    // Mouse events go through to the widgets below the label.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Leaves the corners outside the rounded box see-through.
    setAttribute(Qt::WA_TranslucentBackground);
}

QFont WeekHoverLabel::monthFont() const
{
    QFont f = font();
    f.setPixelSize(10);
    return f;
}

QFont WeekHoverLabel::rangeFont() const
{
    QFont f = font();
    f.setPixelSize(10);
    return f;
}

void WeekHoverLabel::setTexts(const QString &month, const QString &range)
{
    m_month = month;
    m_range = range;
    // The size follows the texts: a longer range widens the box before the repaint.
    resize(sizeHint());
    update();
}

QSize WeekHoverLabel::sizeHint() const
{
    const QFontMetrics month(monthFont());
    const QFontMetrics range(rangeFont());
    const int width = std::max(month.horizontalAdvance(m_month), range.horizontalAdvance(m_range));
    const int height = month.height() + lineSpacing + range.height();
    return {width + 2 * horizontalPadding + 2 * shadowRadius, height + 2 * verticalPadding + 2 * shadowRadius};
}

void WeekHoverLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(shadowRadius, shadowRadius, -shadowRadius, -shadowRadius);
    // A soft shadow: a few widening outlines of low opacity.
    for (int i = shadowRadius; i > 0; --i) {
        QPainterPath shadow;
        // Each pass widens the box by i pixels with radius 12 + i, from 4 down to 1. The layers
        // overlap, so the shadow is darkest next to the box; each adds an alpha of 0.33 / 8 ≈
        // 0.04.
        shadow.addRoundedRect(box.adjusted(-i, -i, i, i), 12 + i, 12 + i);
        QColor color = Qt::black;
        color.setAlphaF(0.33f / (shadowRadius * 2));
        painter.fillPath(shadow, color);
    }
    QPainterPath path;
    path.addRoundedRect(box, 12, 12);
    QColor background = Qt::white;
    background.setAlphaF(0.95f);
    painter.fillPath(path, background);

    const QFontMetrics monthMetrics(monthFont());
    QRectF line(box.left() + horizontalPadding, box.top() + verticalPadding, box.width() - 2 * horizontalPadding,
                monthMetrics.height());
    painter.setFont(monthFont());
    painter.setPen(Qt::black);
    painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, m_month);
    // The range line starts below the month line plus the spacing and takes the range font's own
    // height.
    line.translate(0, monthMetrics.height() + lineSpacing);
    line.setHeight(QFontMetrics(rangeFont()).height());
    QColor rangeColor = Qt::black;
    rangeColor.setAlphaF(0.6f);
    painter.setFont(rangeFont());
    painter.setPen(rangeColor);
    painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, m_range);
}
