/*
 * Converts a card row to and from the backend's JSON, using snake_case keys and the backend's
 * timestamp format. Reading also refuses image data that is not base64 text before it can reach
 * the store.
 */
#include "SyncCard.h"

#include "BackendTimestamp.h"
#include "RecordCoding.h"

using namespace RecordCoding;

QJsonObject SyncCard::toJson() const
{
    QJsonObject object{
        {QStringLiteral("id"), uuidText(id)},
        {QStringLiteral("week"), week},
        {QStringLiteral("year"), year},
        {QStringLiteral("timestamp"), BackendTimestamp::write(timestamp)},
        {QStringLiteral("timeline_id"), uuidText(timelineId)},
        {QStringLiteral("last_modified_by"), uuidText(lastModifiedBy)},
        {QStringLiteral("last_modified"), BackendTimestamp::write(lastModified)},
    };
    // Absent notes or image data are left out of the object rather than written as null.
    if (notes)
        object.insert(QStringLiteral("notes"), *notes);
    if (imageData)
        object.insert(QStringLiteral("image_data"), QString::fromLatin1(*imageData));
    return object;
}

SyncCard SyncCard::fromJson(const QJsonObject &object)
{
    SyncCard card;
    card.id = requireUuid(object, "id");
    card.timelineId = requireUuid(object, "timeline_id");
    card.week = requireInteger(object, "week");
    card.year = requireInteger(object, "year");
    card.timestamp = requireDate(object, "timestamp");
    card.notes = optionalString(object, "notes");
    if (const auto image = optionalString(object, "image_data")) {
        // Base64 text only: anything else is not a picture the store could keep.
        for (const QChar c : *image) {
            const char16_t u = c.unicode();
            // For example, "QUJD\n" passes, while "QU-J" fails at the '-', so the URL-safe base64
            // alphabet is refused.
            const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+'
                || u == '/' || u == '=' || u == '\n' || u == '\r';
            if (!ok)
                fail(QStringLiteral("\"image_data\" is not base64 text"));
        }
        // Only ASCII characters get past the check, so the conversion to Latin-1 loses nothing.
        card.imageData = image->toLatin1();
    }
    card.lastModifiedBy = requireUuid(object, "last_modified_by");
    card.lastModified = requireDate(object, "last_modified");
    return card;
}
