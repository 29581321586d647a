/*
 * Defines the logging category that the window's own log lines use.
 */
#include "MainWindowLog.h"

Q_LOGGING_CATEGORY(lcMainWindow, "plenwick.main_window")
