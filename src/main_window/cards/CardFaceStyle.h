#pragma once

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QImage>
#include <QMarginsF>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;
class QTextDocument;
class WeekCalendar;

// Measures, colours, fonts and shared drawing of the two faces of a card.
namespace CardFaceStyle {

// The card view's frame; the stack moves it about its centre.
constexpr double cardWidth = 600.0;
constexpr double cardHeight = 466.0;
constexpr double playingCardAspectRatio = 5.0 / 7.0;
constexpr double cornerRadius = 14.0;
constexpr double cardSpacing = 12.0;
constexpr double totalHorizontalPadding = 32.0;
// The empty band above the faces (28 points of padding, then 10 of spacing).
constexpr double topBand = 38.0;
constexpr double contentPadding = 12.0;
constexpr double headerSpacing = 8.0;
constexpr double borderStrokeWidth = 18.0;
constexpr double borderInset = 6.0;

// Everything a face draws, shadows included, stays within these margins around
// it: the soft shadow reaches about 22 points around a face moved 6 points down.
constexpr QMarginsF shadowMargins{24.0, 18.0, 24.0, 32.0};

QSizeF faceSize();
// The face's centre in the card view's coordinates (origin at the card's centre).
QPointF faceCentre();
// How far the focused faces move apart.
double spread(bool isMobileWidth);
constexpr double mobileFocusedLift = 40.0;
constexpr double focusedRotation = 6.0;

QColor filledWeekColor();      // CFFF99
QColor edgeShadowColor();      // DAE6ED
QColor softShadowColor();      // 7A9CAE at 10 %
QColor notesTextColor();       // 585858
QColor pictureBackdropColor(); // DDF3FF

QFont captionFont();
QFont notesFont();
constexpr double notesLineSpacing = 6.0;
constexpr double notesSidePadding = 5.0;

// The two shadows of a face (a hard edge line and a soft wide shadow), blurred once
// and kept; drawn centred on the face's rectangle. Safe to call from any thread.
QImage shadowImage(const QSizeF &face, qreal devicePixelRatio);

// Fonts, colour, margins and line spacing of a notes text, for the editor and for
// the painted text of cards that are not in front.
void configureNotesDocument(QTextDocument *document, double width);
void applyNotesLineSpacing(QTextDocument *document);

// "2 Mar - 8 Mar 2025": the first to the last day of the date's week in the
// calendar's week rules, with the first three letters of the localized month names.
QString weekDateRangeText(const QDateTime &date, const WeekCalendar &calendar);
// "WEEK 12" in the interface language.
QString weekLabelText(int weekOfYear);

} // namespace CardFaceStyle
