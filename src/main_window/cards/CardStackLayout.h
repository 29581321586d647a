#pragma once

#include "LayoutBreakpoint.h"

// Where each card of the stack sits for a (possibly fractional) stack position:
// the front card in the middle, the cards still to come fanned out below it,
// smaller and slightly turned, the cards already passed above and behind.
namespace CardStackLayout {

struct Transform
{
    double verticalOffset = 0.0; // points, positive moves the card down
    double scale = 1.0;
    double rotationDegrees = 0.0; // positive turns clockwise on screen
    double z = 0.0;
};

constexpr double wideSpacing = 100.0;
constexpr double narrowSpacing = 150.0;
constexpr double dragPointsPerCard = 300.0;
constexpr double flickThreshold = 150.0;
constexpr double minimumDragDistance = 10.0;

inline bool isMobileWidth(double width)
{
    return LayoutBreakpoint::isNarrow(width);
}

double relativePosition(int index, double position);
double zIndex(int index, int count, double position);
double verticalOffset(int index, int count, double position, bool isMobileWidth);
double scale(int index, double position);
double rotationDegrees(int index, double position);
Transform transform(int index, int count, double position, bool isMobileWidth);

// The position a drag moves the stack to, from where it began.
double dragPosition(double previousIndex, double verticalTranslation);
// The card a finished drag settles on: a flick (predicted translation beyond the
// threshold) moves exactly one card from where the drag began, a slow drag settles
// on the nearest card; the result always lies within the cards.
int settledIndex(double previousIndex, double position, double predictedTranslation, int count);

} // namespace CardStackLayout
