#include "KeychainSecretStore.h"

#include "NextEmission.h"

#include <memory>
#include <qt6keychain/keychain.h>

KeychainSecretStore::KeychainSecretStore(QString service) : m_service(std::move(service))
{
}

namespace {

// Runs one QtKeychain job to its end; the caller owns the job. The wait for its
// end is connected when the coroutine suspends below, in this same turn, and the
// job starts only from the event loop after that: it cannot finish unseen, even
// when it fails at once inside start().
QCoro::Task<QKeychain::Error> runJob(QKeychain::Job *job)
{
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    QMetaObject::invokeMethod(job, &QKeychain::Job::start, Qt::QueuedConnection);
    co_await NextEmission(job, &QKeychain::Job::finished);
    co_return job->error();
}

SecretStore::Status statusOf(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError:
        return SecretStore::Status::ok;
    case QKeychain::EntryNotFound:
        return SecretStore::Status::notFound;
    default:
        return SecretStore::Status::unavailable;
    }
}

} // namespace

QCoro::Task<SecretStore::ReadResult> KeychainSecretStore::read(const QString &key)
{
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(m_service);
    job->setKey(key);
    const QKeychain::Error error = co_await runJob(job.get());
    ReadResult result{statusOf(error), {}};
    if (error == QKeychain::NoError)
        result.value = job->binaryData();
    co_return result;
}

QCoro::Task<SecretStore::Status> KeychainSecretStore::write(const QString &key, const QByteArray &value)
{
    auto job = std::make_unique<QKeychain::WritePasswordJob>(m_service);
    job->setKey(key);
    job->setBinaryData(value);
    co_return statusOf(co_await runJob(job.get()));
}

QCoro::Task<SecretStore::Status> KeychainSecretStore::remove(const QString &key)
{
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(m_service);
    job->setKey(key);
    const Status status = statusOf(co_await runJob(job.get()));
    co_return status == Status::notFound ? Status::ok : status;
}
