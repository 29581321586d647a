#pragma once

// The switch for the moving decorations of the main window (drifting clouds and
// film grain). They are off when the environment sets PLENWICK_NO_DECORATIONS=1
// (every test does) or when the user setting "showDecorations" is false, for
// people who prefer less motion.
#include <functional>

namespace Decorations {
bool enabled();

// Monotonic seconds, by which the decorations time their motion; tests install their own.
using Clock = std::function<double()>;
// Seconds on one monotonic clock, from its first use.
double monotonicSeconds();
} // namespace Decorations
