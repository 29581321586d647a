#pragma once

#include <QLoggingCategory>

// The synchronisation of shared years logs as "plenwick.sync" (see Log.h).
Q_DECLARE_LOGGING_CATEGORY(lcSync)
