#pragma once

#include <QLoggingCategory>

// The card stack's and the card view's lines log as "plenwick.cards" (see Log.h).
Q_DECLARE_LOGGING_CATEGORY(lcCards)
