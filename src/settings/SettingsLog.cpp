/*
 * Defines the settings logging category that the header declares.
 */
#include "SettingsLog.h"

Q_LOGGING_CATEGORY(lcSettings, "plenwick.settings")
