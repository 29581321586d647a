#pragma once

#include <QLoggingCategory>

// The window room's lines (the content view and the window's own views) log as
// "plenwick.main_window" (see Log.h).
Q_DECLARE_LOGGING_CATEGORY(lcMainWindow)
