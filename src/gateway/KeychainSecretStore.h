#pragma once

#include "SecretStore.h"

// The system keychain through QtKeychain (Secret Service on Linux), service
// "Plenwick". Never falls back to an unencrypted file.
class KeychainSecretStore : public SecretStore
{
public:
    explicit KeychainSecretStore(QString service = QStringLiteral("Plenwick"));

    QCoro::Task<ReadResult> read(const QString &key) override;
    QCoro::Task<Status> write(const QString &key, const QByteArray &value) override;
    QCoro::Task<Status> remove(const QString &key) override;

private:
    QString m_service;
};
