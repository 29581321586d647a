#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QUuid>

// The store's lines log as "plenwick.store" (see Log.h).
Q_DECLARE_LOGGING_CATEGORY(lcStore)

// The store's own lines: "[FSDM] " and the text, one line each.
namespace StoreLog {

// An ordinary line (info).
void log(const QString &text);
// A line that reports a failure, "Error ...", "Failed ..." or "Could not ..."
// (warning): the logging rules that quiet the store's ordinary lines keep it.
void warn(const QString &text);

} // namespace StoreLog
