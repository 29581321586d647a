#pragma once

#include <QtGlobal>
#include <optional>

// The path of one cloud, fixed when the cloud comes into view: it waits
// initialDelay seconds, then glides at constant speed from just beyond the left
// edge to just beyond the right edge in `duration` seconds, rests out of sight
// for a moment, jumps back and glides again, for ever. Every round repeats the
// same two positions and the same duration.
class CloudDrift
{
public:
    // Shortest and longest time of one glide, seconds.
    static constexpr double minimumDuration = 35.0;
    static constexpr double maximumDuration = 50.0;
    // A round puts the cloud at its start, begins the glide this much later...
    static constexpr double settleDelay = 0.01;
    // ...and the next round begins this much after the glide's length.
    static constexpr double roundGap = 0.1;

    CloudDrift() = default;
    // width: the area's width when the cloud appears; duration: one glide, seconds.
    CloudDrift(qreal width, qreal cloudSize, double initialDelay, double duration);

    // Start of the glide, horizontal offset of the cloud's centre from the area's centre.
    static qreal startOffset(qreal width, qreal cloudSize) { return -cloudSize - width * 0.5; }
    static qreal endOffset(qreal width, qreal cloudSize) { return width * 0.5 + cloudSize; }

    qreal start() const { return m_start; }
    qreal end() const { return m_end; }
    double duration() const { return m_duration; }
    double initialDelay() const { return m_initialDelay; }

    // Horizontal offset `elapsed` seconds after appearance; nothing before the
    // first round (the cloud then waits at the start position of the current width).
    std::optional<qreal> offsetAt(double elapsed) const;

private:
    qreal m_start = 0;
    qreal m_end = 0;
    double m_initialDelay = 0;
    double m_duration = minimumDuration;
};
