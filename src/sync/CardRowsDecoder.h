#pragma once

#include "SyncCard.h"

#include <QByteArray>
#include <QList>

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

} // namespace CardRowsDecoder
