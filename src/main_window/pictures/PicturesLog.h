#pragma once

#include <QLoggingCategory>

// The picture cache's lines log as "plenwick.pictures" (see Log.h).
Q_DECLARE_LOGGING_CATEGORY(lcPictures)
