#pragma once

#include "FileTimeline.h"

class QMimeData;

// Reordering years by dragging one year tab onto another. The tabs ask this of
// the window directly rather than through signals: two of the steps return an
// answer the tab acts on (a signal cannot return a value), and the end of a drag
// must still be reported when the dragged tab went away during the drag.
//
// The handler outlives every tab it is given to.
class YearTabDragHandler
{
public:
    // A drag of the year's tab starts: the data it carries (the caller owns it),
    // or null for no drag.
    virtual QMimeData *dragProvider(const FileTimeline &year) = 0;
    // After every drag, wherever it ended.
    virtual void endYearDrag() = 0;
    // A year tab was dropped onto the tab of target; true when the year moved.
    virtual bool dropYear(const FileTimeline &target) = 0;

protected:
    ~YearTabDragHandler() = default;
};
