#include "Decorations.h"

#include <QSettings>
#include <QtGlobal>

namespace Decorations {

bool enabled()
{
    if (qEnvironmentVariable("PLENWICK_NO_DECORATIONS").trimmed() == QLatin1String("1"))
        return false;
    return QSettings().value(QStringLiteral("showDecorations"), true).toBool();
}

} // namespace Decorations
