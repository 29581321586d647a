#pragma once

class ContentSceneView;
class QGraphicsScene;

// Puts the drifting clouds (behind the cards) and the film grain (in front of
// them) into the content scene and keeps them the size of the view. Does
// nothing while decorations are switched off.
namespace SceneDecorations {
void install(QGraphicsScene *scene, ContentSceneView *view);
}
