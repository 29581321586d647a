#include "SyncCard.h"

#include "Base64Text.h"
#include "BackendTimestamp.h"
#include "ByteRun.h"
#include "RecordCoding.h"

#include <QJsonDocument>
#include <QTextBoundaryFinder>
#include <array>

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
    if (notes)
        object.insert(QStringLiteral("notes"), *notes);
    if (imageData)
        object.insert(QStringLiteral("image_data"), QString::fromLatin1(*imageData));
    return object;
}

namespace {

// Text that JSON carries as it stands: ASCII without '"', '\\' or control
// characters. Base64 pictures always are, unless they hold line breaks.
bool needsNoEscaping(const QByteArray &text)
{
    return plainAsciiRun(text.constData(), size_t(text.size())) == size_t(text.size());
}

} // namespace

QList<QByteArray> SyncCard::upsertBodyParts() const
{
    // The picture is almost all of the body. QJsonDocument would turn it into
    // UTF-16 and escape it a character at a time; base64 text needs neither, so
    // it is sent as it stands. The keys are written in QJsonObject's order
    // (sorted), with the picture's key last.
    const bool appendPicture = imageData && needsNoEscaping(*imageData);
    SyncCard rest = *this;
    if (appendPicture)
        rest.imageData.reset();
    QJsonObject object = rest.toJson();
    if (!notes)
        object.insert(QStringLiteral("notes"), QJsonValue::Null);
    if (!imageData)
        object.insert(QStringLiteral("image_data"), QJsonValue::Null);
    QByteArray head = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (!appendPicture)
        return {head};
    head.chop(1); // the closing brace
    head += ",\"image_data\":\"";
    return {head, *imageData, QByteArrayLiteral("\"}")};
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
        // (A character beyond Latin-1 becomes '?', which is refused too.)
        QByteArray text = image->toLatin1();
        if (!Base64Text::isPlain(text.constData(), size_t(text.size())))
            fail(QStringLiteral("\"image_data\" is not base64 text"));
        card.imageData = std::move(text);
    }
    card.lastModifiedBy = requireUuid(object, "last_modified_by");
    card.lastModified = requireDate(object, "last_modified");
    return card;
}

QString SyncCard::notesHead() const
{
    if (!notes)
        return QStringLiteral("No notes");
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, *notes);
    int count = 0;
    qsizetype end = 0;
    while (count < 50 && finder.toNextBoundary() != -1) {
        end = finder.position();
        ++count;
    }
    QString head = notes->left(end);
    head.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    return head;
}
