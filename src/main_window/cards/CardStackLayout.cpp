/*
 * Pure functions place each card from its index and a fractional stack position: offset, scale,
 * turn and stacking order. They also turn drag distances into positions and pick the card a drag
 * settles on.
 */
#include "CardStackLayout.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace CardStackLayout {

double relativePosition(int index, double position)
{
    return position - double(index);
}

double zIndex(int index, int count, double position)
{
    const double c = double(count - index);
    // Once the position passes index + 0.5 the card's z turns negative and it goes behind.
    // Example: count 5, index 1, position 1.6 gives -4.
    return position > double(index) + 0.5 ? -c : c;
}

double verticalOffset(int index, int count, double position, bool isMobileWidth)
{
    const double spacing = isMobileWidth ? narrowSpacing : wideSpacing;
    const double base = (double(index) - position) * spacing;
    const double d = relativePosition(index, position);
    // The card just passed swings out by 15·sin(πd), largest at d = 0.5; the last card never
    // swings. Example: wide spacing, index 1, position 1.5 gives base -50, so -750.
    if (d > 0.0 && d < 0.99 && index < count - 1)
        return base * 15.0 * std::sin(std::numbers::pi * d);
    return base;
}

double scale(int index, double position)
{
    // Scale shrinks by 0.1 per card of distance and is kept at 0.01 or above.
    return std::max(1.0 - 0.1 * std::abs(relativePosition(index, position)), 0.01);
}

double rotationDegrees(int index, double position)
{
    return -2.0 * relativePosition(index, position);
}

Transform transform(int index, int count, double position, bool isMobileWidth)
{
    return {verticalOffset(index, count, position, isMobileWidth), scale(index, position),
            rotationDegrees(index, position), zIndex(index, count, position)};
}

double dragPosition(double previousIndex, double verticalTranslation)
{
    // 300 points of drag move one card; a negative (upward) translation raises the position.
    return previousIndex - verticalTranslation / dragPointsPerCard;
}

int settledIndex(double previousIndex, double position, double predictedTranslation, int count)
{
    double target;
    // A downward flick goes back one card from the rounded start. The result is clamped, so count
    // 0 gives 0.
    if (std::abs(predictedTranslation) > flickThreshold)
        target = std::round(previousIndex) + (predictedTranslation > 0 ? -1.0 : 1.0);
    else
        target = std::round(position);
    if (target < 0.0)
        target = 0.0;
    else if (target > double(count - 1))
        target = double(std::max(count - 1, 0));
    return int(target);
}

} // namespace CardStackLayout
