#pragma once

#include <QLoggingCategory>

// The backend gateway's lines log as "plenwick.gateway" (see Log.h).
Q_DECLARE_LOGGING_CATEGORY(lcGateway)
