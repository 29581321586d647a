/*
 * A tool button painted as a rounded capsule that holds the year name and a chevron, whose menu
 * pops up on any click. It owns a SharedStatusCheck. Each change of that check, and each text
 * change, refreshes the accessible name and description. The check runs again whenever the button
 * is shown by the program rather than by the system. sizeHint and paintEvent both measure the cut
 * name in the 13-pixel name font, so the capsule that is drawn matches the size requested.
 */
#include "YearPickerButton.h"

#include "ColorFromHex.h"
#include "ElidedName.h"
#include "LocalizationManager.h"
#include "SymbolIcons.h"

#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>

namespace {
constexpr int horizontalPadding = 16;
constexpr int verticalPadding = 10;
constexpr int chevronSpacing = 6;
constexpr int chevronSize = 10;
constexpr int frameHeight = 36;
} // namespace

YearPickerButton::YearPickerButton(QWidget *parent) : QToolButton(parent), m_sharedStatus(new SharedStatusCheck(this))
{
    connect(m_sharedStatus, &SharedStatusCheck::changed, this, &YearPickerButton::updateAccessibleText);
    LocalizationManager::bindTexts(this, [this] { updateAccessibleText(); });
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setMenu(new QMenu(this));
}

QFont YearPickerButton::nameFont() const
{
    QFont font = QWidget::font();
    font.setPixelSize(13);
    return font;
}

void YearPickerButton::setYearName(const QString &name)
{
    // The same name again causes no relayout and no repaint.
    if (m_name == name)
        return;
    m_name = name;
    updateAccessibleText();
    setToolTip(ElidedName::toolTip(m_name, shownName()));
    // The width depends on the name, so the layout is told to ask sizeHint again.
    updateGeometry();
    update();
}

void YearPickerButton::updateAccessibleText()
{
    setAccessibleName(m_name);
    setAccessibleDescription(
        isShared() ? LocalizationManager::shared()->localizedString(TranslationKey::shared) : QString());
}

void YearPickerButton::showEvent(QShowEvent *event)
{
    QToolButton::showEvent(event);
    // Each time the narrow layout brings it on screen.
    if (!event->spontaneous())
        m_sharedStatus->check();
}

QString YearPickerButton::shownName() const
{
    return ElidedName::elided(m_name, nameFont(), ElidedName::maximumTabWidth);
}

QSize YearPickerButton::sizeHint() const
{
    const QFontMetrics metrics(nameFont());
    // Example: a name 100 pixels wide gives 16 + 100 + 6 + 10 + 16 = 148.
    const int width =
        horizontalPadding + metrics.horizontalAdvance(shownName()) + chevronSpacing + chevronSize + horizontalPadding;
    // The button is at least 36 tall, and taller only when the font's height exceeds 16 plus the
    // padding.
    return QSize(width, std::max(frameHeight, metrics.height() + 2 * verticalPadding));
}

void YearPickerButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics metrics(nameFont());
    const int capsuleHeight = metrics.height() + 2 * verticalPadding;
    // The capsule is centred vertically within the button. Its corner radius is half its height,
    // which gives it fully round ends.
    const QRectF capsule(0, (height() - capsuleHeight) / 2.0, width(), capsuleHeight);
    QPainterPath path;
    path.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    painter.fillPath(path, colorFromHex(u"CCE4EF"));

    painter.setFont(nameFont());
    painter.setPen(Qt::black);
    const QString shown = shownName();
    const int textWidth = metrics.horizontalAdvance(shown);
    const QRect textRect(horizontalPadding, int(capsule.top()), textWidth, capsuleHeight);
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
    // The chevron sits right after the text, centred vertically on the capsule.
    const QRectF chevron(horizontalPadding + textWidth + chevronSpacing, capsule.center().y() - chevronSize / 2.0,
                         chevronSize, chevronSize);
    SymbolIcons::paint(painter, QStringLiteral("chevron.down"), chevron, Qt::black);
}
