#pragma once

#include <QLoggingCategory>

// The week files' and the year archive's lines log as "plenwick.week_files" (see Log.h).
Q_DECLARE_LOGGING_CATEGORY(lcWeekFiles)
