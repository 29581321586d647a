/*
 * Turns one "shared_timelines" row to and from its JSON object. `toJson` writes every field under
 * its column name, with ids as UUID text and dates through BackendTimestamp, and adds "share_code"
 * only when a code is set. `fromJson` reads each field through the strict RecordCoding readers, so
 * a single missing key, null, wrong kind, bad UUID or bad date throws SupabaseError and yields no
 * row.
 */
#include "SharedTimeline.h"

#include "BackendTimestamp.h"
#include "RecordCoding.h"

using namespace RecordCoding;

QJsonObject SharedTimeline::toJson() const
{
    QJsonObject object{
        {QStringLiteral("id"), uuidText(id)},
        {QStringLiteral("name"), name},
        {QStringLiteral("year"), year},
        {QStringLiteral("language"), language},
        {QStringLiteral("timeline_id"), uuidText(timelineId)},
        {QStringLiteral("owner_id"), uuidText(ownerId)},
        {QStringLiteral("is_public"), isPublic},
        {QStringLiteral("created_at"), BackendTimestamp::write(createdAt)},
        {QStringLiteral("updated_at"), BackendTimestamp::write(updatedAt)},
    };
    // With no code the key is left out entirely, not written as null, so an insert does not send a
    // share code.
    if (shareCode)
        object.insert(QStringLiteral("share_code"), *shareCode);
    return object;
}

SharedTimeline SharedTimeline::fromJson(const QJsonObject &object)
{
    SharedTimeline row;
    // Each reader throws on its own field, so the first bad field aborts the row before the later
    // fields are read.
    row.id = requireUuid(object, "id");
    row.timelineId = requireUuid(object, "timeline_id");
    row.name = requireString(object, "name");
    row.year = requireInteger(object, "year");
    row.language = requireString(object, "language");
    row.ownerId = requireUuid(object, "owner_id");
    row.isPublic = requireBool(object, "is_public");
    // The only field that may be missing or null; it then stays std::nullopt.
    row.shareCode = optionalString(object, "share_code");
    row.createdAt = requireDate(object, "created_at");
    row.updatedAt = requireDate(object, "updated_at");
    return row;
}
