#pragma once

// The one width at which the window changes layout. Content narrower than this
// (in points) is laid out for small windows: the compact year picker instead of
// the year tabs, and wider card spacing.
namespace LayoutBreakpoint {

inline constexpr int narrowWidthLimit = 700;

inline bool isNarrow(double width)
{
    return width < narrowWidthLimit;
}

} // namespace LayoutBreakpoint
