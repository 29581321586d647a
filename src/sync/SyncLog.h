#pragma once

#include <QLoggingCategory>

// The backend gateway's lines and the synchronisation's log as "plenwick.sync"
// (see Log.h). Both include this header by its bare name, so it may sit with
// the gateway when the gateway has a folder of its own.
Q_DECLARE_LOGGING_CATEGORY(lcSync)
