#include "CloudDrift.h"

#include <algorithm>
#include <cmath>

CloudDrift::CloudDrift(qreal width, qreal cloudSize, double initialDelay, double duration)
    : m_start(startOffset(width, cloudSize)),
      m_end(endOffset(width, cloudSize)),
      m_initialDelay(initialDelay),
      m_duration(duration)
{
}

std::optional<qreal> CloudDrift::offsetAt(double elapsed) const
{
    if (elapsed < m_initialDelay)
        return std::nullopt;
    const double period = m_duration + roundGap;
    // The tiny allowance puts the exact start of a round into that round, not
    // at the end of the one before, whatever the rounding of the sums.
    const double sinceFirst = elapsed - m_initialDelay;
    const double round = std::floor(sinceFirst / period + 1e-9);
    const double intoRound = std::max(0.0, sinceFirst - round * period);
    if (intoRound < settleDelay)
        return m_start;
    const double progress = std::clamp((intoRound - settleDelay) / m_duration, 0.0, 1.0);
    return m_start + (m_end - m_start) * progress;
}
