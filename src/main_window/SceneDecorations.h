#pragma once

#include <QList>
#include <QRect>
#include <functional>

class ContentSceneView;
class QGraphicsScene;

// Puts the drifting clouds (behind the cards) and the film grain (in front of
// them) into the content scene and keeps them the size of the view. Does
// nothing while decorations are switched off. `opaqueSceneRects` tells the
// clouds where the cards hide them (may be empty).
namespace SceneDecorations {
void install(QGraphicsScene *scene, ContentSceneView *view, std::function<QList<QRect>()> opaqueSceneRects = {});
}
