#include "DownloadedCardSaves.h"

#include "FileSystemDataManager.h"
#include "LetGoOnPool.h"
#include "StoreCoding.h"
#include "StoreFiles.h"
#include "StoreLog.h"
#include "StoreWorker.h"
#include "UuidText.h"
#include "YearFolder.h"

#include <QSet>
#include <algorithm>
#include <vector>

using StoreLog::log;
using StoreLog::warn;
using namespace YearFolder;

namespace {

// One card of a batch: its file, its bytes until they are written, and how it went.
struct Save
{
    QString fileName;
    QString target;
    QList<QByteArray> pieces; // empty: not to be written
    QString error;
    bool written = false;
};

// Encodes the card into save.pieces when its file is free: a downloaded card
// never replaces a file, not even one that holds an older copy of itself.
bool prepare(Save &save, const CardFileContent &card)
{
    std::optional<QList<QByteArray>> pieces = StoreCoding::encodeCardPieces(card, &save.error);
    if (!pieces)
        return false;
    QString detail;
    switch (occupantOf(save.target, card.id, &detail)) {
    case Occupant::Nothing:
        save.pieces = std::move(*pieces);
        return true;
    case Occupant::SameCard:
        save.error = QStringLiteral("the file already holds this card and is left untouched");
        break;
    case Occupant::OtherCard:
        save.error = QStringLiteral("the file already holds another card (%1) and is left untouched").arg(detail);
        break;
    case Occupant::Unreadable:
        save.error =
            QStringLiteral("the existing file cannot be read as a card (%1) and is left untouched").arg(detail);
        break;
    }
    return false;
}

} // namespace

DownloadedCardSaves::DownloadedCardSaves(FileSystemDataManager &store) : m_store(store), m_worker(store.worker())
{
}

void DownloadedCardSaves::saveDownloadedCards(const QList<CardFileContent> &cards, const FileTimeline &timeline,
                                              std::function<void(const QList<bool> &saved)> completion)
{
    m_store.post([this] { m_store.setShowingSavingIndicator(true); });
    const std::shared_ptr<WeekCalendar> calendar = m_store.sharedCalendar();
    m_worker->run([this, cards, timeline, calendar, completion] {
        const QList<bool> saved = writeOnWorker(cards, timeline, *calendar);
        m_store.post([this, cards = cards, saved, timeline, completion]() mutable {
            publish(cards, saved, timeline);
            completion(saved);
            // The cards' picture texts that no list on show holds.
            letGoOnPool(cards);
        });
    });
}

QList<bool> DownloadedCardSaves::writeOnWorker(const QList<CardFileContent> &cards, const FileTimeline &timeline,
                                               const WeekCalendar &calendar)
{
    const QString folder = m_worker->folderOf(timeline.id, timeline.path);
    std::vector<Save> saves(size_t(cards.size()));
    // A card whose week another card of this batch has claimed before it
    // is looked at once that one has been written, as if saved after it.
    QList<qsizetype> toWrite, afterThem;
    QSet<QString> claimed;
    for (qsizetype i = 0; i < cards.size(); ++i) {
        const CardFileContent &card = cards[i];
        Save &save = saves[size_t(i)];
        save.fileName = fileNameForDate(calendar, card.timestamp);
        save.target = childPath(folder, save.fileName);
        if (!card.timestamp.isValid()) {
            save.error = QStringLiteral("the card has no valid date");
            continue;
        }
        if (claimed.contains(save.target)) {
            afterThem.append(i);
            continue;
        }
        claimed.insert(save.target);
        toWrite.append(i);
    }
    // Every file is written and synced, then renamed into place; the folder,
    // which holds the new names, is synced once after the last of them.
    const auto write = [&](const QList<qsizetype> &indices) {
        m_worker->runInParallel(indices.size(), [&](qsizetype k) {
            Save &save = saves[size_t(indices[k])];
            if (prepare(save, cards[indices[k]]))
                save.written = StoreFiles::writeAtomicallyLeavingFolder(save.target, save.pieces, &save.error);
            save.pieces.clear();
        });
        if (std::none_of(indices.begin(), indices.end(), [&](qsizetype i) { return saves[size_t(i)].written; }))
            return;
        QString syncError;
        if (!StoreFiles::syncFolder(folder, &syncError))
            warn(QStringLiteral("Error syncing folder %1: %2").arg(folder, syncError));
    };
    write(toWrite);
    for (const qsizetype i : afterThem)
        write({i});

    QList<bool> saved;
    saved.reserve(cards.size());
    for (const Save &save : saves) {
        if (save.written)
            log(QStringLiteral("Saved card JSON with embedded image to ") + save.target);
        else
            warn(QStringLiteral("Error saving card JSON %1: %2").arg(save.fileName, save.error));
        saved.append(save.written);
    }
    return saved;
}

void DownloadedCardSaves::publish(const QList<CardFileContent> &cards, const QList<bool> &saved,
                                  const FileTimeline &timeline)
{
    if (m_store.idOfCurrentlyLoadedCards() == timeline.id) {
        QList<CardFileContent> shown = m_store.selectedTimelineCards();
        bool added = false;
        for (qsizetype i = 0; i < cards.size(); ++i) {
            const CardFileContent &card = cards[i];
            if (!saved[i]
                || std::any_of(shown.begin(), shown.end(), [&](const CardFileContent &c) { return c.id == card.id; }))
                continue;
            shown.append(card);
            added = true;
            log(QStringLiteral("Added new card %1 to memory for timeline: %2").arg(uuidText(card.id), timeline.name));
        }
        if (added) {
            sortNewestFirst(shown);
            m_store.setSelectedTimelineCards(shown);
        }
    }
    for (qsizetype i = 0; i < cards.size(); ++i) {
        if (saved[i])
            emit m_store.cardSaved(cards[i], timeline);
    }
    m_store.scheduleSavingIndicatorReset();
}
