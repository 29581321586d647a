#pragma once

#include <QLoggingCategory>

// The settings window's lines log as "plenwick.settings" (see Log.h).
Q_DECLARE_LOGGING_CATEGORY(lcSettings)
