#pragma once

#include <QUrl>

namespace ProductInfo {
// The product website, from the build setting PLENWICK_WEBSITE_URL. Invalid when
// the setting is not a well-formed address; callers then open nothing.
QUrl websiteUrl();
// The host name shown in the website link's label ("plenwick.example.com").
QString websiteHost();
} // namespace ProductInfo
