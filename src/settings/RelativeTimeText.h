#pragma once

#include <QDateTime>
#include <QString>

// "5 min. ago", "2 hr. ago", "in 3 days": the time of `when` relative to `now` in
// the short style of the system's locale (not the interface language), through
// ICU's relative date formatter. The largest unit that fits is used.
namespace RelativeTimeText {
QString format(const QDateTime &when, const QDateTime &now);
// The same in a given ICU locale ("da_DK", "en_US").
QString format(const QDateTime &when, const QDateTime &now, const char *icuLocale);
} // namespace RelativeTimeText
