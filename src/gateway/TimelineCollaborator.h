#pragma once

#include "CollaboratorRole.h"

#include <QDateTime>
#include <QJsonObject>
#include <QUuid>

// One row of "timeline_collaborators": a user's membership of a shared year.
// `sharedTimelineId` is the row id of the shared year (SharedTimeline::id).
struct TimelineCollaborator
{
    QUuid id;
    QUuid sharedTimelineId;
    QUuid userId;
    CollaboratorRole role = CollaboratorRole::editor;
    QDateTime joinedAt;

    QJsonObject toJson() const;
    static TimelineCollaborator fromJson(const QJsonObject &object); // throws SupabaseError
};
