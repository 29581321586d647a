#pragma once

#include "SyncCard.h"

#include <QByteArray>
#include <QList>
#include <QUuid>
#include <optional>

// Decodes the answer of a card-row select (a JSON array of "sync_cards" rows) as
// strictly as SyncCard::fromJson does, for answers of hundreds of MB: the
// pictures' base64 text is not copied at all (each card's picture shares the
// answer's memory, which lives as long as any of them does), and nothing goes
// through a JSON document or a UTF-16 copy. The pictures are not '\0'-terminated.
// Meant for a worker thread.
namespace CardRowsDecoder {

// A row that does not read as a card (a missing or malformed field, a picture
// that is not base64) is left out with a log line naming its id; an answer that
// is not a JSON list of objects throws SupabaseError(invalidResponse). The body
// is consumed (left empty).
QList<SyncCard> decode(QByteArray &&body);

// The cards of an answer, with what the answer itself held: its rows, those left
// out included, and the id of its last row (null when that row has no readable id).
struct Rows
{
    QList<SyncCard> cards;
    qsizetype rows = 0;
    QUuid lastRowId;
};
Rows decodeRows(QByteArray &&body);

// The id of the answer's last row, found from its end without parsing it, so that
// the page after it can be asked for while the answer is decoded: the last
// `"id"` key (after '{' or ',') holding a 36-character id. Nothing when there is
// none. decodeRows must confirm it.
std::optional<QUuid> scanLastRowId(const QByteArray &body);

} // namespace CardRowsDecoder
