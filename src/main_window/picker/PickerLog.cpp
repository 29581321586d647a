/*
 * Defines the logging category for the week picker's log lines, which PickerLog.h declares.
 */
#include "PickerLog.h"

Q_LOGGING_CATEGORY(lcPicker, "plenwick.picker")
