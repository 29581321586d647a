#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

// Where the session secret is kept between runs. The program uses the system
// keychain (KeychainSecretStore); tests use MemorySecretStore.
class SecretStore
{
public:
    enum class Status {
        ok,          // done (read: value holds the secret)
        notFound,    // no item under that key
        unavailable, // no keychain, or it failed: the secret is not kept
    };
    struct ReadResult
    {
        Status status = Status::notFound;
        QByteArray value;
    };

    virtual ~SecretStore() = default;
    virtual QCoro::Task<ReadResult> read(const QString &key) = 0;
    virtual QCoro::Task<Status> write(const QString &key, const QByteArray &value) = 0;
    // Removing an item that does not exist is ok.
    virtual QCoro::Task<Status> remove(const QString &key) = 0;
};
