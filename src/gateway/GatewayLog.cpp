/*
 * Defines the gateway logging category that GatewayLog.h declares.
 */
#include "GatewayLog.h"

Q_LOGGING_CATEGORY(lcGateway, "plenwick.gateway")
