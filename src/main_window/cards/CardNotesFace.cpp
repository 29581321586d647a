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

CardNotesFace::~CardNotesFace() = default;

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
    m_document.reset();
    invalidate();
}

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

void CardNotesFace::paintContent(QPainter *painter, const QRectF &face)
{
    const QFont caption = captionFont();
    const QFontMetricsF metrics(caption);
    const double rowHeight = headerHeight();

    // The week label: black on the filled-week green, in a pill.
    const QRectF pill(contentPadding, contentPadding,
                      metrics.horizontalAdvance(m_weekLabel) + 2 * pillHorizontalPadding, rowHeight);
    QPainterPath pillPath;
    pillPath.addRoundedRect(pill, pillRadius, pillRadius);
    painter->fillPath(pillPath, filledWeekColor());
    painter->setFont(caption);
    painter->setPen(Qt::black);
    painter->drawText(pill, Qt::AlignCenter | Qt::TextSingleLine, m_weekLabel);

    // The date range, grey, at the trailing end.
    const QRectF dateRect(pill.right(), contentPadding,
                          face.width() - contentPadding - dateTrailingPadding - pill.right(), rowHeight);
    painter->setPen(Qt::gray);
    painter->drawText(dateRect, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, m_dateRange);

    const QRectF area = notesArea().translated(-faceRect().topLeft());
    painter->save();
    painter->setClipRect(area, Qt::IntersectClip);
    painter->translate(area.topLeft());
    if (m_notesText.isEmpty()) {
        QColor placeholder = Qt::gray;
        placeholder.setAlphaF(0.5);
        painter->setFont(notesFont());
        painter->setPen(placeholder);
        painter->drawText(QRectF(notesSidePadding, 2, area.width() - 2 * notesSidePadding, area.height()),
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                          LocalizationManager::shared()->localizedString(TranslationKey::whatMadeSpecial));
    } else {
        if (!m_document) {
            m_document = std::make_unique<QTextDocument>();
            m_document->setPlainText(m_notesText);
            configureNotesDocument(m_document.get(), area.width());
        }
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette.setColor(QPalette::Text, notesTextColor());
        context.clip = QRectF(0, 0, area.width(), area.height());
        m_document->documentLayout()->draw(painter, context);
    }
    painter->restore();
}

void CardNotesFace::mousePressEvent(QGraphicsSceneMouseEvent *event)
{
    event->accept();
}

void CardNotesFace::mouseReleaseEvent(QGraphicsSceneMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && boundingRect().contains(event->pos()))
        emit tapped();
}
