/*
 * Defines the logging category that the card code writes to.
 */
#include "CardsLog.h"

Q_LOGGING_CATEGORY(lcCards, "plenwick.cards")
