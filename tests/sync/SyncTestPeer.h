#pragma once

#include "FileSystemDataManager.h"
#include "GatewayTestSupport.h"
#include "MemorySecretStore.h"
#include "SharedYearSync.h"
#include "SupabaseManager.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <chrono>
#include <memory>

namespace SyncTest {

// The local backend started by scripts/with-local-backend (empty when absent).
struct Backend
{
    QString url;
    QString anonKey;
    QByteArray jwtSecret;
    bool available() const { return !url.isEmpty() && !anonKey.isEmpty(); }
};
Backend backend();

QString randomEmail();
QDateTime utc(int year, int month, int day, int hour = 12);

// Stands between the program and the local backend, so that a test can stop the
// backend (every connection cut, new ones refused) and start it again, or hold
// the traffic back for a while.
class BackendLink : public QObject
{
public:
    explicit BackendLink(const QUrl &target);
    ~BackendLink() override;
    QString url() const;
    void stop();
    bool start();
    void hold() { m_holding = true; }
    void release();
    // Cuts everything when the n-th request from now on starts.
    void cutAtRequest(int n)
    {
        m_cutAt = n;
        m_requests = 0;
    }

private:
    void accept();
    void pump(QTcpSocket *from, QTcpSocket *to);

    QUrl m_target;
    quint16 m_port = 0;
    QTcpServer m_server;
    bool m_holding = false;
    int m_cutAt = 0;
    int m_requests = 0;
    QList<QPair<QPointer<QTcpSocket>, QPointer<QTcpSocket>>> m_pairs;
};

// One user's program: a gateway, a store in a folder of its own and the
// synchronisation between them.
struct Peer
{
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QTemporaryDir> appData; // the program's own data folder (the outbox)
    std::shared_ptr<MemorySecretStore> secrets;
    std::unique_ptr<SupabaseManager> gateway;
    std::unique_ptr<FileSystemDataManager> store;
    std::unique_ptr<SharedYearSync> sync;
    QString root() const;
    QString outboxPath() const;
};

struct PeerOptions
{
    QString url;                                // empty: the local backend
    std::shared_ptr<MemorySecretStore> secrets; // null: a fresh one
    bool restoreSession = false;
    bool signUp = true;
    bool loadOnCreation = false; // the launch sequence
    std::chrono::milliseconds debounce{300};
    std::chrono::milliseconds flushLimit{3000};
    int clockOffsetSeconds = 0; // the gateway's clock runs ahead
    SupabaseManager::Options::CardPaging cardPaging;
    std::shared_ptr<GatewayTest::RecordingNetwork> network; // null: a plain access manager
};
std::unique_ptr<Peer> makePeer(const PeerOptions &options = {});

// Waits for a store operation that reports through a completion.
std::optional<FileTimeline> createYear(FileSystemDataManager &store, const QString &name);
// A year with its first card, which is dropped from the upload queue (the year is not shared yet).
std::optional<FileTimeline> newYear(Peer &peer, const QString &name);
std::optional<CardFileContent> saveCard(FileSystemDataManager &store, const CardFileContent &card,
                                        const FileTimeline &year);

// A token of the user as the backend would issue it, minted with the test secret.
QByteArray mintToken(const QUuid &userId);
// Inserts raw card rows as that user: what another program could upload.
bool insertRawCards(const QUuid &userId, const QJsonArray &rows);

// Shares a local year of `owner` and lets `member` join it; the shared row.
std::optional<SharedTimeline> shareAndJoin(Peer &owner, const FileTimeline &year, Peer &member);

// Every regular file below a folder with its bytes.
QHash<QString, QByteArray> filesBelow(const QString &folder);

} // namespace SyncTest
