/*
 * Turns the gap between two times into a short relative phrase. formatIn picks the largest unit
 * whose bound the gap stays under, floors the gap to whole units, makes it negative for the past,
 * and hands it to ICU's relative formatter. The two public overloads differ only in the locale
 * they pass.
 */
#include "RelativeTimeText.h"

#include <cmath>
#include <memory>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

namespace {

QString formatIn(const QDateTime &when, const QDateTime &now, const icu::Locale &locale)
{
    const double seconds = double(now.msecsTo(when)) / 1000.0; // negative: in the past
    const double magnitude = std::fabs(seconds);
    struct Step
    {
        double limit; // the unit is used below this many seconds
        double size;
        URelativeDateTimeUnit unit;
    };
    static constexpr Step steps[] = {
        {60.0, 1.0, UDAT_REL_UNIT_SECOND},
        {3600.0, 60.0, UDAT_REL_UNIT_MINUTE},
        {86400.0, 3600.0, UDAT_REL_UNIT_HOUR},
        {7 * 86400.0, 86400.0, UDAT_REL_UNIT_DAY},
        {30 * 86400.0, 7 * 86400.0, UDAT_REL_UNIT_WEEK},
        {365 * 86400.0, 30 * 86400.0, UDAT_REL_UNIT_MONTH},
        {INFINITY, 365 * 86400.0, UDAT_REL_UNIT_YEAR},
    };
    // The loop stops at the first step whose limit exceeds the gap. The last step's infinite limit
    // means every gap ends with a step. Example: 7,200 s is not below 60 or 3,600, stops at
    // 86,400, and gives floor(7200 / 3600) = 2 hours.
    const Step *step = &steps[0];
    for (const Step &candidate : steps) {
        step = &candidate;
        if (magnitude < candidate.limit)
            break;
    }
    double amount = std::floor(magnitude / step->size);
    // A time in the past reads "ago" also when it rounds to zero.
    if (seconds <= 0)
        amount = amount == 0 ? -0.0 : -amount;

    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(locale, nullptr, UDAT_STYLE_SHORT, UDISPCTX_CAPITALIZATION_NONE, status);
    // A failure in either ICU call gives an empty string rather than a partial text.
    if (U_FAILURE(status))
        return QString();
    icu::UnicodeString text;
    formatter.formatNumeric(amount, step->unit, text, status);
    if (U_FAILURE(status))
        return QString();
    // ICU's UTF-16 code units map one to one onto QChar, so the buffer is read with its own
    // length.
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

} // namespace

namespace RelativeTimeText {

QString format(const QDateTime &when, const QDateTime &now)
{
    return formatIn(when, now, icu::Locale::getDefault());
}

QString format(const QDateTime &when, const QDateTime &now, const char *icuLocale)
{
    return formatIn(when, now, icu::Locale(icuLocale));
}

} // namespace RelativeTimeText
