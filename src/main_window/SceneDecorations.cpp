/*
 * Adds the clouds behind the cards and the grain overlay in front of them to the content scene. It
 * forwards the view's size changes to both and gives both the scene's current size.
 */
#include "SceneDecorations.h"

#include "CloudsBackground.h"
#include "ContentSceneView.h"
#include "Decorations.h"
#include "ProceduralGrainView.h"
#include "SceneLayers.h"

#include <QGraphicsScene>

namespace SceneDecorations {

void install(QGraphicsScene *scene, ContentSceneView *view, std::function<QList<QRect>()> opaqueSceneRects)
{
    if (!scene || !view || !Decorations::enabled())
        return;
    auto *clouds = new CloudsBackground;
    clouds->setZValue(SceneLayers::Clouds);
    clouds->setOccluders(std::move(opaqueSceneRects));
    scene->addItem(clouds);
    auto *grain = new ProceduralGrainView;
    grain->setZValue(SceneLayers::Grain);
    scene->addItem(grain);

    // A new grain texture joins the clouds' next frame: one repaint for both.
    grain->setFollowsFrames(true);
    QObject::connect(clouds, &CloudsBackground::frameTicked, grain, &ProceduralGrainView::frameTicked);
    QObject::connect(view, &ContentSceneView::sceneSizeChanged, clouds, &CloudsBackground::setAreaSize);
    QObject::connect(view, &ContentSceneView::sceneSizeChanged, grain, &ProceduralGrainView::setAreaSize);
    // The size signal only covers later changes, so the current size is applied once here and both
    // start at the right size.
    const QSizeF size = scene->sceneRect().size();
    clouds->setAreaSize(size);
    grain->setAreaSize(size);
}

} // namespace SceneDecorations
