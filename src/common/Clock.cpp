/*
 * Gives UTC time from the injected source if set, else the system clock.
 */
#include "Clock.h"

QDateTime Clock::now() const
{
    return m_source ? m_source().toUTC() : QDateTime::currentDateTimeUtc();
}
