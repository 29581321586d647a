#pragma once

#include <QLoggingCategory>

// The week picker's lines log as "plenwick.picker" (see Log.h).
Q_DECLARE_LOGGING_CATEGORY(lcPicker)
