/*
 * Turns the build-time website address into a URL and a host for the label, falling back on the
 * trimmed raw setting when no host parses.
 */
#include "ProductInfo.h"

#ifndef PLENWICK_WEBSITE_URL
#error "PLENWICK_WEBSITE_URL must be defined by the build"
#endif

namespace ProductInfo {

QUrl websiteUrl()
{
    return QUrl(QString::fromUtf8(PLENWICK_WEBSITE_URL), QUrl::StrictMode);
}

QString websiteHost()
{
    const QUrl url = websiteUrl();
    if (url.isValid() && !url.host().isEmpty())
        return url.host();
    return QString::fromUtf8(PLENWICK_WEBSITE_URL).trimmed();
}

} // namespace ProductInfo
