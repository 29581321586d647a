/*
 * Converts a collaborator row to and from its JSON object through the RecordCoding helpers;
 * fromJson stops through fail() on a missing or malformed field.
 */
#include "TimelineCollaborator.h"

#include "BackendTimestamp.h"
#include "RecordCoding.h"

using namespace RecordCoding;

QJsonObject TimelineCollaborator::toJson() const
{
    return QJsonObject{
        {QStringLiteral("id"), uuidText(id)},
        {QStringLiteral("role"), collaboratorRoleText(role)},
        {QStringLiteral("shared_timeline_id"), uuidText(sharedTimelineId)},
        {QStringLiteral("user_id"), uuidText(userId)},
        {QStringLiteral("joined_at"), BackendTimestamp::write(joinedAt)},
    };
}

TimelineCollaborator TimelineCollaborator::fromJson(const QJsonObject &object)
{
    TimelineCollaborator row;
    row.id = requireUuid(object, "id");
    row.sharedTimelineId = requireUuid(object, "shared_timeline_id");
    row.userId = requireUuid(object, "user_id");
    const QString roleText = requireString(object, "role");
    const auto role = collaboratorRoleFromText(roleText);
    // The role text is checked against the known roles; the quoted text is cut to 32 characters so
    // that a long odd value cannot swell the message.
    if (!role)
        fail(QStringLiteral("unknown role \"%1\"").arg(roleText.left(32)));
    row.role = *role;
    row.joinedAt = requireDate(object, "joined_at");
    return row;
}
