#pragma once

#include <QString>
#include <QUuid>
#include <QtGlobal>
#include <vector>

// The eight clouds of the sky: which picture, how far from the centre of the
// area vertically, and how long after the background appears each one starts.
// Listed in drawing order (later entries on top).
class CloudsViewModel
{
public:
    struct TimedCloud
    {
        QUuid id;
        QString name;
        qreal yOffset = 0;       // centre of the cloud from the centre of the area, points, negative is up
        double initialDelay = 0; // seconds from appearance to the first drift
    };

    // Width and height of every cloud picture, in points.
    static constexpr qreal cloudSize = 300.0;

    CloudsViewModel();

    const std::vector<TimedCloud> &clouds() const { return m_clouds; }

private:
    std::vector<TimedCloud> m_clouds;
};
