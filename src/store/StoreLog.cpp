/*
 * Sends each store line, prefixed, to the lcStore category: log at info level, warn at warning.
 */
#include "StoreLog.h"

Q_LOGGING_CATEGORY(lcStore, "plenwick.store")

namespace {
const QString kPrefix = QStringLiteral("[FSDM] ");
} // namespace

void StoreLog::log(const QString &text)
{
    qCInfo(lcStore).noquote() << kPrefix + text;
}

void StoreLog::warn(const QString &text)
{
    qCWarning(lcStore).noquote() << kPrefix + text;
}
