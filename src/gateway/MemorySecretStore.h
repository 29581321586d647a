#pragma once

#include "SecretStore.h"

#include <QHash>

// An in-memory secret store for tests. It can act as a missing keychain, and
// counts its calls so that tests can see what was written.
class MemorySecretStore : public SecretStore
{
public:
    QCoro::Task<ReadResult> read(const QString &key) override;
    QCoro::Task<Status> write(const QString &key, const QByteArray &value) override;
    QCoro::Task<Status> remove(const QString &key) override;

    // Plain access for tests.
    QHash<QString, QByteArray> items;
    bool available = true; // false: every call answers `unavailable`
    int writes = 0;
    int removes = 0;
};
