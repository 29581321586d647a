/*
 * Defines the logging category that the picture code writes its lines to.
 */
#include "PicturesLog.h"

Q_LOGGING_CATEGORY(lcPictures, "plenwick.pictures")
