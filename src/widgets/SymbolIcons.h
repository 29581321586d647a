#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QPainter;
class QRectF;

// The small symbols the views show, drawn by the program itself (no icon theme).
// Names are the symbol names the views use: "plus", "chevron.down",
// "checkmark.circle.fill", "xmark.circle.fill", "photo", "square.and.arrow.down",
// "square.and.arrow.up", "person.2.fill", "trash", "gearshape", ... An unknown name
// draws nothing (and gives a null icon).
namespace SymbolIcons {
bool has(const QString &name);
void paint(QPainter &painter, const QString &name, const QRectF &rect, const QColor &color);
QPixmap pixmap(const QString &name, int logicalSize, const QColor &color, qreal devicePixelRatio = 2.0);
QIcon icon(const QString &name, const QColor &color = Qt::black);
} // namespace SymbolIcons
