/*
 * Implements the in-memory store's calls, each finishing without suspending.
 */
#include "MemorySecretStore.h"

QCoro::Task<SecretStore::ReadResult> MemorySecretStore::read(const QString &key)
{
    // `unavailable` is checked before anything else, so a failed call changes neither items nor
    // counters.
    if (!available)
        co_return ReadResult{Status::unavailable, {}};
    const auto it = items.constFind(key);
    if (it == items.constEnd())
        co_return ReadResult{Status::notFound, {}};
    co_return ReadResult{Status::ok, *it};
}

QCoro::Task<SecretStore::Status> MemorySecretStore::write(const QString &key, const QByteArray &value)
{
    if (!available)
        co_return Status::unavailable;
    ++writes;
    items.insert(key, value);
    co_return Status::ok;
}

QCoro::Task<SecretStore::Status> MemorySecretStore::remove(const QString &key)
{
    if (!available)
        co_return Status::unavailable;
    ++removes;
    // Removing a missing key still answers ok and is counted.
    items.remove(key);
    co_return Status::ok;
}
