/*
 * Moves the remembered dragged year to the drop target's position in the store's list. Both years
 * are found by id, and the remembered year is reset on every path out of performDrop.
 */
#include "TimelineDropDelegateImplementation.h"

#include "FileSystemDataManager.h"
#include "MainWindowLog.h"

TimelineDropDelegateImplementation::TimelineDropDelegateImplementation(FileTimeline currentDropTargetYear,
                                                                       FileSystemDataManager *fileDataManager,
                                                                       std::optional<FileTimeline> &draggedYear)
    : m_currentDropTargetYear(std::move(currentDropTargetYear)),
      m_fileDataManager(fileDataManager),
      m_draggedYear(draggedYear)
{
}

bool TimelineDropDelegateImplementation::performDrop()
{
    // If no drag is remembered, or a tab is dropped on itself, nothing moves, but the remembered
    // year is still cleared.
    if (!m_draggedYear || m_draggedYear->id == m_currentDropTargetYear.id) {
        m_draggedYear.reset();
        return false;
    }
    // This is a copy because the remembered year is reset before the warning below reads its name.
    const FileTimeline dragged = *m_draggedYear;
    const QList<FileTimeline> timelines = m_fileDataManager->timelines();
    int source = -1;
    int target = -1;
    // One pass finds both indices, and the first match of each id wins.
    for (int i = 0; i < timelines.size(); ++i) {
        if (source < 0 && timelines[i].id == dragged.id)
            source = i;
        if (target < 0 && timelines[i].id == m_currentDropTargetYear.id)
            target = i;
    }
    if (source < 0 || target < 0) {
        m_draggedYear.reset();
        qCWarning(lcMainWindow).noquote()
            << QStringLiteral("Error: Could not find indices for drag/drop in performDrop. Dragged: ") + dragged.name
                + QStringLiteral(", Target: ") + m_currentDropTargetYear.name;
        return false;
    }
    // Example: in the list A, B, C, D, dragging D onto B gives a source of 3 and a target of 1.
    m_fileDataManager->moveTimelines({source}, target);
    m_draggedYear.reset();
    return true;
}
