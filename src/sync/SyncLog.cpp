/*
 * Defines the lcSync category that the header declares, once for the program.
 */
#include "SyncLog.h"

Q_LOGGING_CATEGORY(lcSync, "plenwick.sync")
