/*
 * Decides whether decorations run, and keeps one shared monotonic clock for timing them.
 */
#include "Decorations.h"

#include "Preferences.h"

#include <QElapsedTimer>
#include <QtGlobal>

namespace Decorations {

bool enabled()
{
    if (qEnvironmentVariable("PLENWICK_NO_DECORATIONS").trimmed() == QLatin1String("1"))
        return false;
    return Preferences::open()->value(QStringLiteral("showDecorations"), true).toBool();
}

double monotonicSeconds()
{
    // Started once, at the first call, so readings count from first use.
    static const QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.nsecsElapsed() / 1e9;
}

} // namespace Decorations
