#pragma once

// The switch for the moving decorations of the main window (drifting clouds and
// film grain). They are off when the environment sets PLENWICK_NO_DECORATIONS=1
// (every test does) or when the user setting "showDecorations" is false, for
// people who prefer less motion.
namespace Decorations {
bool enabled();
}
