#pragma once

#include <QLoggingCategory>

// The store's lines log as "plenwick.store" (see Log.h).
Q_DECLARE_LOGGING_CATEGORY(lcStore)
