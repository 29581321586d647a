#include "Decorations.h"

#include "Preferences.h"

#include <QtGlobal>

namespace Decorations {

bool enabled()
{
    if (qEnvironmentVariable("PLENWICK_NO_DECORATIONS").trimmed() == QLatin1String("1"))
        return false;
    return Preferences::open()->value(QStringLiteral("showDecorations"), true).toBool();
}

} // namespace Decorations
