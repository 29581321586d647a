#pragma once

#include "FileTimeline.h"

#include <optional>

class FileSystemDataManager;

// The drop of one year tab onto another: made for the tab that receives the
// drop. It works from the window's remembered dragged year, not from the dropped
// data, finds both years in the store's list by id and asks the store to move the
// dragged year to the target's position (so it lands just before the target when
// it came from the left, and takes the target's place when it came from the
// right). The remembered year is cleared by every drop, whatever its outcome.
class TimelineDropDelegateImplementation
{
public:
    TimelineDropDelegateImplementation(FileTimeline currentDropTargetYear, FileSystemDataManager *fileDataManager,
                                       std::optional<FileTimeline> &draggedYear);

    // True when a move was asked of the store.
    bool performDrop();

private:
    FileTimeline m_currentDropTargetYear;
    FileSystemDataManager *m_fileDataManager;
    std::optional<FileTimeline> &m_draggedYear;
};
