/*
 * Draws the round add-card button and counts only presses inside its disc. Its accessible name is
 * reset from the localization manager through the text binding, so it follows the current
 * language.
 */
#include "AddCardButton.h"

#include "ColorFromHex.h"
#include "LocalizationManager.h"
#include "SymbolIcons.h"

#include <QPainter>

AddCardButton::AddCardButton(QWidget *parent) : QAbstractButton(parent)
{
    setFixedSize(diameter, diameter);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    LocalizationManager::bindTexts(
        this, [this] { setAccessibleName(LocalizationManager::shared()->localizedString(TranslationKey::addCard)); });
}

// Compares squared distances from the widget centre with the squared radius, so the square's
// corners are ignored. With diameter 44, a press at (0,0) lies about 31 from the centre (22,22)
// and is rejected.
bool AddCardButton::hitButton(const QPoint &pos) const
{
    const QPointF centre = QRectF(rect()).center();
    const QPointF d = QPointF(pos) - centre;
    return d.x() * d.x() + d.y() * d.y() <= (diameter / 2.0) * (diameter / 2.0);
}

void AddCardButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor fill = colorFromHex(u"CFFF99");
    if (isDown())
        fill = fill.darker(108);
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(rect()));
    const qreal symbol = 14;
    // Centres the 14-pixel symbol, so on the 44-pixel button its rect starts at (15,15).
    const QRectF symbolRect((width() - symbol) / 2.0, (height() - symbol) / 2.0, symbol, symbol);
    SymbolIcons::paint(painter, QStringLiteral("plus"), symbolRect, colorFromHex(u"1B1F30"));
}
