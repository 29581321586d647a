/*
 * Coordinates every edit save for one store. Notes changes wait per card on a single-shot timer
 * and are then saved, while picture changes are saved at once. Each save is built on storedCard,
 * which prefers the copy of the save started last for that card (m_inFlight), then the store's
 * selected-timeline copy, then the caller's copy. The store's callback updates the in-flight copy
 * only when its generation is still the newest. Picture conversions run on the pool and are kept
 * in m_conversions, so finishBeforeQuit can wait on them directly when no event loop delivers
 * them.
 */
#include "CardSaveCoordinator.h"

#include "CardsLog.h"
#include "FileSystemDataManager.h"
#include "PoolTask.h"
#include "UuidText.h"

#include <condition_variable>
#include <mutex>

// One picture conversion. The pool task holds only the shared outcome, so it can still write its
// result after the Conversion is dropped; delivered makes done run at most once, whether from the
// pool completion or from finishBeforeQuit.
struct CardSaveCoordinator::Conversion
{
    // Filled on the pool; read by the delivery, or at quit when no event loop runs.
    struct Outcome
    {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<CardPicture::Converted> converted;
    };
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
    std::function<void(const CardPicture::Converted &)> done;
    bool delivered = false;
};

// Reuses a coordinator that is a direct child of the store. A new one gets the store as its
// QObject parent, so the store deletes it; a null store gives null.
CardSaveCoordinator *CardSaveCoordinator::forStore(FileSystemDataManager *store)
{
    if (!store)
        return nullptr;
    if (auto *existing = store->findChild<CardSaveCoordinator *>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new CardSaveCoordinator(store);
}

CardSaveCoordinator::CardSaveCoordinator(FileSystemDataManager *store) : QObject(store), m_store(store)
{
}

// Lookup order: in-flight copy, then the store's shown card with the same id, then the given card.
// Example: a notes save with notes "a" is still running; a picture save then starts from that
// copy, so it keeps "a" and does not revert the notes.
CardFileContent CardSaveCoordinator::storedCard(const CardFileContent &card) const
{
    if (auto it = m_inFlight.constFind(card.id); it != m_inFlight.constEnd())
        return it->card;
    if (m_store) {
        for (const CardFileContent &shown : m_store->selectedTimelineCards()) {
            if (shown.id == card.id)
                return shown;
        }
    }
    return card;
}

CardFileContent CardSaveCoordinator::newestCard(const CardFileContent &card) const
{
    // Only the notes are overlaid from the pending entry; the picture and all other fields come
    // from storedCard.
    CardFileContent newest = storedCard(card);
    if (auto it = m_pending.constFind(card.id); it != m_pending.constEnd())
        newest.notes = (*it)->text;
    return newest;
}

std::optional<QString> CardSaveCoordinator::pendingNotes(const QUuid &cardId) const
{
    if (auto it = m_pending.constFind(cardId); it != m_pending.constEnd())
        return (*it)->text;
    return std::nullopt;
}

// One pending entry per card. The timer is created once and restarted on every change, so only the
// last change within the quiet time leads to a save. The lambda captures the id, not the entry, so
// it still works after the entry is taken out.
void CardSaveCoordinator::notesChanged(const CardFileContent &card, const FileTimeline &timeline, const QString &text)
{
    std::shared_ptr<PendingNotes> &pending = m_pending[card.id];
    if (!pending) {
        pending = std::make_shared<PendingNotes>();
        pending->timer = std::make_unique<QTimer>();
        pending->timer->setSingleShot(true);
        const QUuid id = card.id;
        connect(pending->timer.get(), &QTimer::timeout, this, [this, id] { saveNotesNow(id); });
    }
    // Card, timeline and text are replaced on each change; the save uses only the latest ones.
    pending->card = card;
    pending->timeline = timeline;
    pending->text = text;
    pending->timer->start(m_notesSaveDelay);
}

void CardSaveCoordinator::flushAllNotes()
{
    // The keys are copied first because saveNotesNow removes entries from m_pending while this
    // loop runs.
    const QList<QUuid> ids = m_pending.keys();
    for (const QUuid &id : ids)
        saveNotesNow(id);
}

void CardSaveCoordinator::saveNotesNow(const QUuid &cardId)
{
    // The entry is taken out before saving, so a change typed while this save runs opens a fresh
    // entry and timer.
    const std::shared_ptr<PendingNotes> pending = m_pending.take(cardId);
    if (!pending)
        return;
    pending->timer->stop();

    const CardFileContent base = storedCard(pending->card);
    const QString typed = pending->text;
    // A change of surrounding whitespace only is not saved, and absent notes count as empty.
    // Example: stored "Hello" and typed "Hello " skip the save, but cardStateChanged still lets
    // views refresh now that nothing is pending.
    if (typed.trimmed() == base.notes.value_or(QString()).trimmed()) {
        emit cardStateChanged(cardId);
        return;
    }
    // Starts from the newest stored copy, so a picture saved meanwhile is carried along.
    CardFileContent copy = base;
    copy.notes = typed;
    startSave(copy, std::nullopt, pending->timeline, [cardId](std::optional<CardFileContent> saved) {
        if (saved)
            qCInfo(lcCards).noquote() << QStringLiteral("Card ") + uuidText(saved->id)
                    + QStringLiteral(" auto-saved notes via debouncer.");
        else
            qCWarning(lcCards).noquote() << QStringLiteral("Failed to auto-save notes for card ") + uuidText(cardId)
                    + QStringLiteral(" via debouncer.");
    });
}

void CardSaveCoordinator::savePicture(const CardFileContent &card, const FileTimeline &timeline, const QByteArray &jpeg,
                                      Completion completion)
{
    CardFileContent copy = storedCard(card);
    // The card keeps the picture as base64 text, and the raw JPEG bytes also go to the store.
    copy.imageData = jpeg.toBase64();
    startSave(copy, jpeg, timeline, std::move(completion));
}

void CardSaveCoordinator::removePicture(const CardFileContent &card, const FileTimeline &timeline,
                                        Completion completion)
{
    CardFileContent copy = storedCard(card);
    // reset leaves imageData absent, not merely empty.
    copy.imageData.reset();
    startSave(copy, std::nullopt, timeline, std::move(completion));
}

void CardSaveCoordinator::deleteCard(const CardFileContent &card, const FileTimeline &timeline,
                                     std::function<void(bool)> completion)
{
    // Pending notes are stopped and dropped first, so a later timer cannot save the deleted card
    // again.
    if (const std::shared_ptr<PendingNotes> pending = m_pending.take(card.id))
        pending->timer->stop();
    if (!m_store) {
        if (completion)
            completion(false);
        return;
    }
    // The store is given the newest copy of the card, including any save still in flight.
    m_store->deleteCard(storedCard(card), timeline, std::move(completion));
}

void CardSaveCoordinator::startSave(const CardFileContent &copy, const std::optional<QByteArray> &imageBytes,
                                    const FileTimeline &timeline, Completion completion)
{
    if (!m_store) {
        if (completion)
            completion(std::nullopt);
        return;
    }
    // count is the number of saves started and not yet ended. generation comes from one counter
    // for all cards, so each save has its own number. Example: a notes save gets 3 and a picture
    // save 4; when save 3 lands it leaves the copy of save 4 in place, and the entry is erased
    // once both have ended.
    InFlight &flight = m_inFlight[copy.id];
    flight.card = copy;
    ++flight.count;
    const quint64 generation = flight.generation = ++m_generation;
    emit cardStateChanged(copy.id);

    // If the coordinator is gone when the store answers, the bookkeeping and signal are skipped,
    // but completion still runs.
    QPointer<CardSaveCoordinator> self(this);
    const QUuid id = copy.id;
    m_store->saveCard(copy, imageBytes, timeline,
                      [self, id, generation, completion = std::move(completion)](std::optional<CardFileContent> saved) {
                          if (self) {
                              auto it = self->m_inFlight.find(id);
                              if (it != self->m_inFlight.end()) {
                                  if (saved && it->generation == generation)
                                      it->card = *saved;
                                  if (--it->count <= 0)
                                      self->m_inFlight.erase(it);
                              }
                          }
                          // completion runs after the in-flight entry is updated or erased, and
                          // before views are told to refresh.
                          if (completion)
                              completion(saved);
                          if (self)
                              emit self->cardStateChanged(id);
                      });
}

void CardSaveCoordinator::convertPicture(const QString &path, const QSize &coverSize,
                                         std::function<void(const CardPicture::Converted &)> done)
{
    // Registered before the work starts, so finishBeforeQuit can find a conversion still under
    // way.
    auto conversion = std::make_shared<Conversion>();
    conversion->done = std::move(done);
    m_conversions.append(conversion);
    std::weak_ptr<Conversion> weak = conversion;
    PoolTask::run(
        this,
        [outcome = conversion->outcome, path, coverSize] {
            CardPicture::Converted converted = CardPicture::convertFile(path, coverSize);
            {
                // The result is set under the mutex and then announced, so finishBeforeQuit's
                // predicate sees it.
                const std::lock_guard lock(outcome->mutex);
                outcome->converted = std::move(converted);
            }
            outcome->ready.notify_all();
        },
        [this, weak] {
            // Delivery is skipped when the conversion was already delivered at quit, or when it
            // was dropped after finishBeforeQuit gave up on it.
            const std::shared_ptr<Conversion> finished = weak.lock();
            if (!finished || finished->delivered)
                return;
            finished->delivered = true;
            m_conversions.removeOne(finished);
            finished->done(*finished->outcome->converted);
        });
}

bool CardSaveCoordinator::finishBeforeQuit(QDeadlineTimer deadline)
{
    // Set first, so done callbacks run below can see isFinishing and show no dialogs.
    m_finishing = true;
    bool finished = true;
    // The event loop need not run (a loop ended directly): conversions under
    // way are awaited here.
    while (!m_conversions.isEmpty()) {
        // Each conversion is waited on against the same overall deadline. A delivered done may
        // start a picture save, so conversions come before the notes flush and the wait for
        // writes.
        const std::shared_ptr<Conversion> conversion = m_conversions.takeFirst();
        if (conversion->delivered)
            continue;
        Conversion::Outcome &outcome = *conversion->outcome;
        std::unique_lock lock(outcome.mutex);
        // Returns false only when the deadline passes with no result. The conversion is then
        // already out of the list and is destroyed with this pointer, so its pool completion finds
        // nothing to deliver.
        if (!outcome.ready.wait_until(lock, deadline.deadline<std::chrono::steady_clock>(),
                                      [&outcome] { return outcome.converted.has_value(); })) {
            // Left to the pool: the card keeps the picture it had.
            finished = false;
            qCInfo(lcCards).noquote() << QStringLiteral("Gave up waiting for a picture conversion at quit");
            continue;
        }
        lock.unlock();
        conversion->delivered = true;
        conversion->done(*outcome.converted);
    }
    // Notes are flushed last, so their saves are among the writes waited for below.
    flushAllNotes();
    if (m_store && !m_store->waitForPendingWrites(deadline)) {
        finished = false;
        qCInfo(lcCards).noquote() << QStringLiteral("Gave up waiting for pending card saves at quit");
    }
    return finished;
}
