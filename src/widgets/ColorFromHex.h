#pragma once

#include <QColor>
#include <QStringView>

// The palette colours of the views are written as six hexadecimal digits
// ("CCE4EF"). Characters that are not letters or digits are trimmed from both
// ends first ("#CCE4EF", " cce4ef "). A text that is not six characters long
// after trimming gives the fallback colour (1/255, 1/255, 0); six characters of
// which no leading hexadecimal digit can be read give black. Never fails; the
// result is an opaque sRGB colour.
QColor colorFromHex(QStringView text);
