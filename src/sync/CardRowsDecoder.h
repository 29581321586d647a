#pragma once

#include "SyncCard.h"

#include <QByteArray>
#include <QList>

// Decodes the answer of a card-row select (a JSON array of "sync_cards" rows) as
// strictly as SyncCard::fromJson does, for answers of hundreds of MB: the
// pictures' base64 text is copied once, straight from the answer, without a JSON
// document or UTF-16 copy, and the answer's pages already read are handed back to
// the system as the rows are made, so the answer and its cards are hardly ever in
// memory together. Meant for a worker thread.
namespace CardRowsDecoder {

// Throws SupabaseError(invalidResponse). The body is consumed (left empty).
QList<SyncCard> decode(QByteArray &&body);

} // namespace CardRowsDecoder
