#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QString>

// Year names are outside text of any length. Where one is shown in a tab, a menu
// or a button it is cut in the middle beyond a sensible width, so both its start
// and its end stay readable; the full name goes into the tooltip.
namespace ElidedName {

inline constexpr int maximumTabWidth = 200;
inline constexpr int maximumMenuWidth = 240;

inline QString elided(const QString &name, const QFont &font, int width)
{
    return QFontMetrics(font).elidedText(name, Qt::ElideMiddle, width);
}

// The tooltip that goes with a shown text: the full name when it was cut.
inline QString toolTip(const QString &name, const QString &shown)
{
    return shown == name ? QString() : name;
}

} // namespace ElidedName
