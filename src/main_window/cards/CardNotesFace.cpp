/*
 * Paints the notes face. contentPainter copies the header texts, the notes and the placeholder
 * into a closure that the base class may run on another thread. The closure draws a green week
 * pill and the right-aligned date range. Below them it draws either the grey placeholder or the
 * notes, laid out in a fresh document. The setters invalidate the face only on a real change. A
 * left press is accepted so that the matching release can emit tapped().
 */
#include "CardNotesFace.h"

#include "CardFaceStyle.h"
#include "LocalizationManager.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QGraphicsSceneMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>

using namespace CardFaceStyle;

namespace {
constexpr double pillHorizontalPadding = 10.0;
constexpr double pillVerticalPadding = 5.0;
constexpr double pillRadius = 10.0;
constexpr double dateTrailingPadding = 4.0;
} // namespace

CardNotesFace::CardNotesFace(QGraphicsItem *parent) : CardFaceItem(parent)
{
    setAcceptedMouseButtons(Qt::LeftButton);
}

void CardNotesFace::setHeader(const QString &weekLabel, const QString &dateRange)
{
    if (weekLabel == m_weekLabel && dateRange == m_dateRange)
        return;
    m_weekLabel = weekLabel;
    m_dateRange = dateRange;
    invalidate();
}

void CardNotesFace::setNotesText(const QString &text)
{
    if (text == m_notesText)
        return;
    m_notesText = text;
    invalidate();
}

// Only records the flag; the face's image is not invalidated, since the editor lies over the
// painted text.
void CardNotesFace::setEditorAttached(bool attached)
{
    m_editorAttached = attached;
}

double CardNotesFace::headerHeight() const
{
    return QFontMetricsF(captionFont()).height() + 2 * pillVerticalPadding;
}

QRectF CardNotesFace::notesArea() const
{
    const QRectF face = faceRect();
    const double top = contentPadding + headerHeight() + headerSpacing;
    return QRectF(face.left() + contentPadding, face.top() + top, face.width() - 2 * contentPadding,
                  face.height() - top - contentPadding);
}

CardFaceItem::ContentPainter CardNotesFace::contentPainter() const
{
    const QFont caption = captionFont();
    const double rowHeight = headerHeight();
    // Moved into face-local coordinates, since the closure paints on a face whose top-left is (0,
    // 0).
    const QRectF area = notesArea().translated(-faceRect().topLeft());
    // Looked up now, and only when there are no notes; the closure carries just the string.
    const QString placeholder = m_notesText.isEmpty()
        ? LocalizationManager::shared()->localizedString(TranslationKey::whatMadeSpecial)
        : QString();
    return [caption, rowHeight, area, placeholder, weekLabel = m_weekLabel, dateRange = m_dateRange,
            notes = m_notesText](QPainter *painter, const QRectF &face) {
        const QFontMetricsF metrics(caption);
        // The week label: black on the filled-week green, in a pill.
        const QRectF pill(contentPadding, contentPadding,
                          metrics.horizontalAdvance(weekLabel) + 2 * pillHorizontalPadding, rowHeight);
        QPainterPath pillPath;
        pillPath.addRoundedRect(pill, pillRadius, pillRadius);
        painter->fillPath(pillPath, filledWeekColor());
        painter->setFont(caption);
        painter->setPen(Qt::black);
        painter->drawText(pill, Qt::AlignCenter | Qt::TextSingleLine, weekLabel);

        // The date range, grey, at the trailing end.
        const QRectF dateRect(pill.right(), contentPadding,
                              face.width() - contentPadding - dateTrailingPadding - pill.right(), rowHeight);
        painter->setPen(Qt::gray);
        painter->drawText(dateRect, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, dateRange);

        painter->save();
        // Intersecting keeps any clip already set and cuts notes that run past the area's bottom;
        // save and restore undo the clip and shift for later drawing.
        painter->setClipRect(area, Qt::IntersectClip);
        painter->translate(area.topLeft());
        if (notes.isEmpty()) {
            QColor placeholderColour = Qt::gray;
            placeholderColour.setAlphaF(0.5);
            painter->setFont(notesFont());
            painter->setPen(placeholderColour);
            painter->drawText(QRectF(notesSidePadding, 2, area.width() - 2 * notesSidePadding, area.height()),
                              Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, placeholder);
        } else {
            // Laid out where it is painted: a document belongs to one thread.
            QTextDocument document;
            document.setPlainText(notes);
            // Configured after setPlainText so that the line spacing reaches every block, and
            // wrapped to the area's width.
            configureNotesDocument(&document, area.width());
            QAbstractTextDocumentLayout::PaintContext context;
            context.palette.setColor(QPalette::Text, notesTextColor());
            context.clip = QRectF(0, 0, area.width(), area.height());
            document.documentLayout()->draw(painter, context);
        }
        painter->restore();
    };
}

void CardNotesFace::mousePressEvent(QGraphicsSceneMouseEvent *event)
{
    event->accept();
}

void CardNotesFace::mouseReleaseEvent(QGraphicsSceneMouseEvent *event)
{
    // A release counts as a tap only inside the bounding rectangle, so pressing and then dragging
    // off the face emits nothing.
    if (event->button() == Qt::LeftButton && boundingRect().contains(event->pos()))
        emit tapped();
}
