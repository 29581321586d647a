#pragma once

#include <QtGlobal>

// Z values of the content scene, back to front. The sky gradient is painted by
// ContentSceneView::drawBackground behind every layer.
//
// - Clouds: the drifting clouds; never takes mouse buttons or hover.
// - Cards:  the card stack and its cards.
// - Grain:  the film-grain overlay; never takes mouse buttons or hover and accepts
//           no drops, so clicks and drops reach the cards beneath it.
namespace SceneLayers {
inline constexpr qreal Clouds = -100;
inline constexpr qreal Cards = 0;
inline constexpr qreal Grain = 100;
} // namespace SceneLayers
