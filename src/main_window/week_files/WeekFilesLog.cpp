/*
 * Defines the logging category that the week files and the year archive write to.
 */
#include "WeekFilesLog.h"

Q_LOGGING_CATEGORY(lcWeekFiles, "plenwick.week_files")
