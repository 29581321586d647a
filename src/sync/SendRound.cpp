// A round of sending: the outbox's changes to the backend, oldest first
// (SharedYearSync's part that sends).
#include "FileSystemDataManager.h"
#include "SharedYearSync.h"
#include "StoreResult.h"
#include "SupabaseManager.h"
#include "SyncText.h"

#include <QScopeGuard>

using namespace SyncText;

namespace {

using CardRead = FileSystemDataManager::CardRead;

// The newest file of the card an upload sends, read by the store.
StoreResult<CardRead> readNewestCard(FileSystemDataManager *store, const FileTimeline &year,
                                     const SyncOutbox::Entry &entry)
{
    return StoreResult<CardRead>([&](auto done) { store->readCard(year, entry.fileName, entry.cardId, done); });
}

// No connection, or no session: the rest of a round would fail the same way.
bool stopsSending(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SupabaseError &e) {
        return e.errorCase() == SupabaseError::Case::network || e.errorCase() == SupabaseError::Case::notAuthenticated;
    } catch (...) {
    }
    return false;
}

// What one request to the backend failed with; empty when it succeeded.
struct Outcome
{
    std::exception_ptr failure;
};

QCoro::Task<Outcome> outcomeOf(QCoro::Task<void> request)
{
    try {
        co_await std::move(request);
    } catch (...) {
        co_return Outcome{std::current_exception()};
    }
    co_return Outcome{};
}

} // namespace

struct SharedYearSync::Round
{
    QPointer<SupabaseManager> gateway;
    // Sent as the user signed in when the round began, while that session lasts.
    QUuid user;
    quint64 session = 0;
    QList<SyncOutbox::Entry> entries;
    // Each year's shared row is asked for once in a round.
    QHash<QUuid, std::optional<SharedTimeline>> sharedRows;
    QHash<QUuid, QString> lookupErrors;
    QSet<quint64> handled; // later entries sent early (a year change's cards)
};

namespace {

// The line for an entry that could not be sent.
QString sendErrorLine(const SyncOutbox::Entry &entry, const QString &failure)
{
    switch (entry.kind) {
    case SyncOutbox::Kind::upload:
        return QStringLiteral("Error syncing card %1 to Supabase: %2").arg(uuidText(entry.cardId), failure);
    case SyncOutbox::Kind::deletion:
        return QStringLiteral("Error deleting card from Supabase: ") + failure;
    case SyncOutbox::Kind::yearChange:
        break;
    }
    return QStringLiteral("Error updating Supabase: ") + failure;
}

} // namespace

std::optional<SharedYearSync::Round> SharedYearSync::startRound(const Filter &which)
{
    QList<SyncOutbox::Entry> selected;
    for (const SyncOutbox::Entry &entry : m_outbox->entries()) {
        if (which(entry))
            selected.append(entry);
    }
    if (selected.isEmpty())
        return std::nullopt;
    if (!m_gateway || !m_gateway->isAuthenticated()) {
        log(QStringLiteral("Not authenticated, keeping %1 changes for the next sync").arg(selected.size()));
        return std::nullopt;
    }
    // The round sends as the user signed in now, and only while that session
    // lasts. Another account's changes wait for that account, unless it has
    // never found their year shared and this one has.
    Round round{m_gateway, m_gateway->currentUser().id, m_session, {}, {}, {}, {}};
    for (const SyncOutbox::Entry &entry : std::as_const(selected)) {
        if (maySend(entry, round.user))
            round.entries.append(entry);
    }
    if (round.entries.isEmpty())
        return std::nullopt;
    const auto uploads = std::count_if(round.entries.cbegin(), round.entries.cend(),
                                       [](const SyncOutbox::Entry &e) { return e.kind == SyncOutbox::Kind::upload; });
    if (uploads > 0)
        log(QStringLiteral("Performing batch sync of %1 cards").arg(uploads));
    return round;
}

std::optional<SyncOutbox::Entry> SharedYearSync::nextUpload(const Round &round, qsizetype i,
                                                            std::optional<QUuid> year) const
{
    for (qsizetype j = i + 1; j < round.entries.size(); ++j) {
        const SyncOutbox::Entry &later = round.entries[j];
        if (later.kind == SyncOutbox::Kind::upload && (!year || later.timelineId == *year)
            && !round.handled.contains(later.serial) && m_outbox->isCurrent(later))
            return later;
    }
    return std::nullopt;
}

bool SharedYearSync::sessionEnded(const Round &round, qsizetype from)
{
    if (m_session == round.session)
        return false;
    qsizetype left = 0;
    for (qsizetype j = from; j < round.entries.size(); ++j)
        left += !round.handled.contains(round.entries[j].serial) && m_outbox->isCurrent(round.entries[j]);
    log(QStringLiteral("The session ended, keeping %1 changes for the next sync").arg(left));
    return true;
}

QCoro::Task<void> SharedYearSync::sendPending(Filter which)
{
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<Round> started = startRound(which);
    if (!started)
        co_return;
    Round round = std::move(*started);
    started.reset();
    // A read made ahead that no upload took is not kept past the round.
    const auto dropReadAhead = qScopeGuard([this, alive] {
        if (*alive)
            m_readAhead.reset();
    });
    for (qsizetype i = 0; i < round.entries.size(); ++i) {
        const SyncOutbox::Entry entry = round.entries[i];
        // Sent or replaced by a newer change meanwhile.
        if (round.handled.contains(entry.serial) || !m_outbox->isCurrent(entry))
            continue;
        if (sessionEnded(round, i))
            co_return;
        // A year gone here has nothing left to send (a deletion still goes).
        if (entry.kind != SyncOutbox::Kind::deletion && !localTimeline(entry.timelineId)) {
            m_outbox->remove(entry);
            continue;
        }
        if (!co_await lookUpSharedRow(round, i))
            co_return;
        if (round.lookupErrors.contains(entry.timelineId)) {
            warn(sendErrorLine(entry, round.lookupErrors.value(entry.timelineId)));
            continue;
        }
        const std::optional<SharedTimeline> shared = round.sharedRows.value(entry.timelineId);
        if (!shared) {
            // Not shared as this account sees it. That tells the year is no
            // longer shared only when this account has found it shared before;
            // a year nobody here has found shared needs no change kept (making
            // it shared sends all its cards). Otherwise it waits for an account
            // here that has found the year shared.
            if (m_outbox->hasSeenShared(entry.timelineId, round.user)) {
                m_outbox->remove(entry);
                m_outbox->forgetSeenShared(entry.timelineId, round.user);
            } else if (!m_outbox->seenSharedByAnyone(entry.timelineId)) {
                m_outbox->remove(entry);
            }
            continue;
        }
        bool goOn = true;
        switch (entry.kind) {
        case SyncOutbox::Kind::upload:
            goOn = co_await sendUploadEntry(round, i);
            break;
        case SyncOutbox::Kind::deletion:
            goOn = co_await sendDeletion(round, i);
            break;
        case SyncOutbox::Kind::yearChange:
            goOn = co_await sendYearChange(round, i, *shared);
            break;
        }
        if (!goOn)
            co_return;
    }
}

QCoro::Task<bool> SharedYearSync::lookUpSharedRow(Round &round, qsizetype i)
{
    const std::shared_ptr<bool> alive = m_alive;
    const SyncOutbox::Entry entry = round.entries[i];
    const QUuid timelineId = entry.timelineId;
    if (round.sharedRows.contains(timelineId) || round.lookupErrors.contains(timelineId))
        co_return true;
    std::exception_ptr failure;
    try {
        // Asked with the round's user's token alone: an anonymous answer
        // would find no year shared.
        std::optional<SharedTimeline> row = co_await round.gateway->getSharedTimeline(timelineId, round.user);
        if (*alive && row)
            m_outbox->markSeenShared(timelineId, round.user);
        round.sharedRows.insert(timelineId, row);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive || !round.gateway || sessionEnded(round, i))
        co_return false;
    if (failure) {
        round.lookupErrors.insert(timelineId, errorText(failure));
        if (stopsSending(failure)) {
            warn(sendErrorLine(entry, errorText(failure)));
            co_return false;
        }
    }
    co_return true;
}

QCoro::Task<bool> SharedYearSync::sendUploadEntry(Round &round, qsizetype i)
{
    const std::shared_ptr<bool> alive = m_alive;
    const SyncOutbox::Entry entry = round.entries[i];
    const SendResult result = co_await sendUpload(entry, nextUpload(round, i, std::nullopt), round.session);
    if (!*alive || !round.gateway)
        co_return false;
    if (result.sent == Sent::stopped) {
        sessionEnded(round, i);
        co_return false;
    }
    const QString cardId = uuidText(entry.cardId);
    if (result.sent == Sent::confirmed)
        log(QStringLiteral("Successfully synced card %1 to Supabase").arg(cardId));
    else if (result.sent == Sent::failed || result.sent == Sent::unreachable)
        warn(QStringLiteral("Error syncing card %1 to Supabase: %2").arg(cardId, result.error));
    co_return result.sent != Sent::unreachable;
}

QCoro::Task<std::optional<bool>> SharedYearSync::sendChange(Round &round, QCoro::Task<void> request, QString errorLine)
{
    const std::shared_ptr<bool> alive = m_alive;
    const std::exception_ptr failure = (co_await outcomeOf(std::move(request))).failure;
    if (!*alive || !round.gateway)
        co_return false;
    if (failure) {
        warn(errorLine + errorText(failure));
        co_return !stopsSending(failure);
    }
    co_return std::nullopt;
}

QCoro::Task<bool> SharedYearSync::sendDeletion(Round &round, qsizetype i)
{
    const SyncOutbox::Entry entry = round.entries[i];
    QCoro::Task<void> request = round.gateway->deleteCard(entry.cardId, entry.timelineId);
    const std::optional<bool> stopped =
        co_await sendChange(round, std::move(request), QStringLiteral("Error deleting card from Supabase: "));
    if (stopped)
        co_return *stopped;
    log(QStringLiteral("Successfully deleted card %1 from Supabase").arg(uuidText(entry.cardId)));
    m_outbox->remove(entry);
    // A pull that fetched the row before it went must still leave it out.
    if (m_pullsRunning > 0)
        m_deletedWhilePulling.insert({entry.timelineId, entry.cardId});
    co_return true;
}

QCoro::Task<bool> SharedYearSync::sendYearChange(Round &round, qsizetype i, SharedTimeline shared)
{
    const std::shared_ptr<bool> alive = m_alive;
    const SyncOutbox::Entry entry = round.entries[i];
    QCoro::Task<void> request = round.gateway->updateSharedTimelineYear(shared.id, entry.year);
    const std::optional<bool> stopped =
        co_await sendChange(round, std::move(request), QStringLiteral("Error updating Supabase: "));
    if (stopped)
        co_return *stopped;
    m_outbox->remove(entry);
    // The year's rewritten cards, which follow it in the outbox.
    QString cardFailure;
    bool unreachable = false;
    for (qsizetype j = i + 1; j < round.entries.size() && cardFailure.isEmpty(); ++j) {
        const SyncOutbox::Entry card = round.entries[j];
        if (card.kind != SyncOutbox::Kind::upload || card.timelineId != entry.timelineId || !m_outbox->isCurrent(card))
            continue;
        round.handled.insert(card.serial);
        const SendResult result = co_await sendUpload(card, nextUpload(round, j, entry.timelineId), round.session);
        if (!*alive || !round.gateway)
            co_return false;
        if (result.sent == Sent::stopped) {
            sessionEnded(round, i);
            co_return false;
        }
        if (result.sent == Sent::failed || result.sent == Sent::unreachable) {
            cardFailure = result.error;
            unreachable = result.sent == Sent::unreachable;
        }
    }
    if (!cardFailure.isEmpty()) {
        warn(QStringLiteral("Error updating Supabase: ") + cardFailure);
        co_return !unreachable;
    }
    log(QStringLiteral("Successfully updated shared timeline and cards in Supabase"));
    co_return true;
}

struct SharedYearSync::ReadAhead
{
    quint64 serial = 0;
    StoreResult<CardRead> read;
};

QCoro::Task<SharedYearSync::SendResult>
SharedYearSync::sendUpload(SyncOutbox::Entry entry, std::optional<SyncOutbox::Entry> next, quint64 session)
{
    const std::shared_ptr<bool> alive = m_alive;
    QPointer<SupabaseManager> gateway = m_gateway;
    const std::optional<FileTimeline> timeline = localTimeline(entry.timelineId);
    if (!timeline) {
        m_outbox->remove(entry); // the year is gone here
        co_return SendResult{Sent::dropped, {}};
    }
    // The card as its newest file holds it, never an older copy: a read made
    // ahead serves only the change it was made for (a newer save is a new change).
    StoreResult<CardRead> reading = m_readAhead && m_readAhead->serial == entry.serial
        ? m_readAhead->read
        : readNewestCard(m_store, *timeline, entry);
    m_readAhead.reset();
    CardRead newest = co_await reading;
    if (!*alive || !gateway)
        co_return SendResult{Sent::failed, QStringLiteral("stopped")};
    if (m_session != session)
        co_return SendResult{Sent::stopped, {}};
    if (next) {
        if (const std::optional<FileTimeline> nextYear = localTimeline(next->timelineId))
            m_readAhead =
                std::make_shared<ReadAhead>(ReadAhead{next->serial, readNewestCard(m_store, *nextYear, *next)});
    }
    if (newest.outcome == CardRead::Outcome::unreadable)
        co_return SendResult{Sent::failed, QStringLiteral("its card file cannot be read: ") + newest.error};
    if (newest.outcome == CardRead::Outcome::absent) {
        m_outbox->remove(entry); // the card is gone here
        co_return SendResult{Sent::dropped, {}};
    }
    const std::exception_ptr failure = (co_await outcomeOf(gateway->syncCard(*newest.card, entry.timelineId))).failure;
    newest.card.reset();
    if (!*alive)
        co_return SendResult{Sent::failed, QStringLiteral("stopped")};
    if (failure)
        co_return SendResult{stopsSending(failure) ? Sent::unreachable : Sent::failed, errorText(failure)};
    m_outbox->remove(entry);
    co_return SendResult{Sent::confirmed, {}};
}
