/*
 * Builds and drives sync peers for tests against a local backend. Each peer owns temporary
 * folders, a gateway, a file store and a SharedYearSync wired to both. BackendLink is a TCP relay
 * placed between a peer and the backend. Tests use it to hold traffic, release it, stop it, or cut
 * the connection at the Nth HTTP request. Helpers wrap callback-style store calls in bounded
 * waits, mint tokens and insert rows straight into the backend. They also share a year between two
 * peers and snapshot the files under a folder for comparison.
 */
#include "SyncTestPeer.h"

#include "WeekCalendar.h"

#include <QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTest>

namespace SyncTest {

Backend backend()
{
    // Unset variables yield empty values, so a missing backend shows up as an empty URL or key.
    return {qEnvironmentVariable("PLENWICK_TEST_BACKEND_URL"), qEnvironmentVariable("PLENWICK_TEST_ANON_KEY"),
            qgetenv("PLENWICK_TEST_JWT_SECRET")};
}

QString randomEmail()
{
    // The UUID makes each address unique, so repeated sign-ups never collide.
    return QStringLiteral("sync-%1@example.com").arg(QUuid::createUuid().toString(QUuid::Id128));
}

QDateTime utc(int year, int month, int day, int hour)
{
    // Minutes and seconds are zero, so the helper covers only whole hours.
    return QDateTime(QDate(year, month, day), QTime(hour, 0), Qt::UTC);
}

// MARK: - BackendLink

BackendLink::BackendLink(const QUrl &target) : m_target(target)
{
    // Every queued connection is handled in accept(), which drains them in a loop.
    connect(&m_server, &QTcpServer::newConnection, this, [this] { accept(); });
    start();
    // The listening port is read back after start(), so a later start() after stop() listens on
    // the same port and url() stays valid.
    m_port = m_server.serverPort();
}

BackendLink::~BackendLink()
{
    stop();
}

QString BackendLink::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

void BackendLink::stop()
{
    // Closing the server and aborting both sockets of each pair makes in-flight requests fail as a
    // dropped connection would; the QPointers skip sockets already deleted.
    m_server.close();
    for (auto &[client, upstream] : m_pairs) {
        if (client)
            client->abort();
        if (upstream)
            upstream->abort();
    }
    m_pairs.clear();
}

bool BackendLink::start()
{
    // Succeeds at once when still listening, so calling it twice is harmless.
    return m_server.isListening() || m_server.listen(QHostAddress::LocalHost, m_port);
}

void BackendLink::release()
{
    // Held bytes stayed buffered in their source sockets. Pumping both directions of each live
    // pair forwards them now, because no new readyRead may come for data already buffered.
    m_holding = false;
    for (auto &[client, upstream] : m_pairs) {
        if (client && upstream) {
            pump(client, upstream);
            pump(upstream, client);
        }
    }
}

void BackendLink::accept()
{
    while (QTcpSocket *client = m_server.nextPendingConnection()) {
        // Each client gets its own upstream connection to the target. Both sockets are parented to
        // the link, so stop() and the destructor cover them.
        auto *upstream = new QTcpSocket(this);
        client->setParent(this);
        m_pairs.append(qMakePair(QPointer<QTcpSocket>(client), QPointer<QTcpSocket>(upstream)));
        connect(client, &QTcpSocket::readyRead, this, [this, client, upstream] { pump(client, upstream); });
        connect(upstream, &QTcpSocket::readyRead, this, [this, client, upstream] { pump(upstream, client); });
        // Client bytes that arrived before the upstream finished connecting were left unread by
        // pump(); this forwards them once the upstream connects.
        connect(upstream, &QTcpSocket::connected, this, [this, client, upstream] { pump(client, upstream); });
        // A disconnect on either side is passed on to the other, so neither socket stays half
        // open.
        connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
        connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        upstream->connectToHost(m_target.host(), quint16(m_target.port()));
    }
}

void BackendLink::pump(QTcpSocket *from, QTcpSocket *to)
{
    // Returning before readAll() leaves the bytes in the source buffer for release() or a later
    // signal to forward.
    if (m_holding || to->state() != QAbstractSocket::ConnectedState)
        return;
    const QByteArray bytes = from->readAll();
    // A chunk containing an HTTP/1.1 request line counts as one request; only chunks read from a
    // client socket are counted, checked against the pairs below.
    if (m_cutAt > 0 && from->parent() == this && from != nullptr && bytes.contains(" HTTP/1.1\r\n")) {
        bool client = false;
        for (const auto &pair : m_pairs)
            client = client || pair.first == from;
        // With m_cutAt 2, the first request passes and the second triggers the cut. m_cutAt is
        // reset to 0, so the cut happens once, and stop() drops every connection without
        // forwarding that request.
        if (client && ++m_requests >= m_cutAt) {
            m_cutAt = 0;
            stop();
            return;
        }
    }
    to->write(bytes);
}

// MARK: - Peers

QString Peer::root() const
{
    return store->rootDirectoryURL();
}

QString Peer::outboxPath() const
{
    // The outbox sits in the separate app-data folder, not under the store's root.
    return appData->path() + QStringLiteral("/sync-outbox.json");
}

std::unique_ptr<Peer> makePeer(const PeerOptions &options)
{
    auto peer = std::make_unique<Peer>();
    peer->dir = std::make_unique<QTemporaryDir>();
    peer->appData = std::make_unique<QTemporaryDir>();
    // A shared secret store lets a new peer reuse an existing peer's saved session.
    peer->secrets = options.secrets ? options.secrets : std::make_shared<MemorySecretStore>();
    SupabaseManager::Options gatewayOptions;
    gatewayOptions.configuration =
        BackendConfiguration::fromValues(options.url.isEmpty() ? backend().url : options.url, backend().anonKey);
    gatewayOptions.secretStore = peer->secrets;
    gatewayOptions.restoreSession = options.restoreSession;
    gatewayOptions.cardPaging = options.cardPaging;
    if (options.network)
        gatewayOptions.makeNetwork = GatewayTest::RecordingNetwork::networkFactory(options.network);
    // The gateway clock is replaced only for a nonzero offset; the offset is applied to the
    // current time, so 3600 puts it one hour ahead.
    if (options.clockOffsetSeconds != 0)
        gatewayOptions.clock =
            PlenwickTest::TestClock(QDateTime::currentDateTimeUtc().addSecs(options.clockOffsetSeconds)).clock();
    peer->gateway = std::make_unique<SupabaseManager>(gatewayOptions);
    if (options.signUp) {
        // Sign-up goes through the real backend; a peer that is not authenticated afterwards is
        // reported as nullptr, not as an exception.
        GatewayTest::run(peer->gateway->signUp(randomEmail(), QStringLiteral("correct horse 42")));
        if (!peer->gateway->isAuthenticated())
            return nullptr;
    }
    FileSystemDataManager::Options storeOptions;
    storeOptions.rootDirectory = peer->dir->path() + QStringLiteral("/Plenwick");
    // The store's calendar uses a fixed test clock in UTC with an en_US locale, so week layout
    // does not depend on the machine.
    storeOptions.calendar = std::make_shared<WeekCalendar>(QByteArray("en_US"), QTimeZone("UTC"),
                                                           PlenwickTest::TestClock(utc(2024, 6, 12, 10)).clock());
    storeOptions.savingIndicatorResetMs = 20;
    storeOptions.loadOnCreation = options.loadOnCreation;
    peer->store = std::make_unique<FileSystemDataManager>(storeOptions);
    SharedYearSync::Options syncOptions;
    syncOptions.debounce = options.debounce;
    syncOptions.flushLimit = options.flushLimit;
    syncOptions.outboxPath = peer->outboxPath();
    // The store and gateway must exist first, because the sync takes raw pointers to both; the
    // Peer owns all three.
    peer->sync = std::make_unique<SharedYearSync>(peer->store.get(), peer->gateway.get(), syncOptions);
    if (!options.loadOnCreation) {
        bool loaded = false;
        // Without load on creation the timelines are loaded here; a load that does not finish
        // within 10 seconds yields nullptr.
        peer->store->loadTimelinesFromDisk([&loaded] { loaded = true; });
        if (!QTest::qWaitFor([&] { return loaded; }, 10000))
            return nullptr;
    }
    return peer;
}

template <typename T, typename Start>
std::optional<T> await(Start start)
{
    std::optional<T> result;
    bool done = false;
    // The callback stores the value and marks completion. Waiting stops after 20 seconds, and on
    // timeout the result stays empty.
    start([&](T value) {
        result = std::move(value);
        done = true;
    });
    (void)QTest::qWaitFor([&] { return done; }, 20000);
    return result;
}

std::optional<FileTimeline> createYear(FileSystemDataManager &store, const QString &name)
{
    // value_or flattens two cases into one empty result: a timeout and a store that reports no
    // timeline.
    return await<std::optional<FileTimeline>>([&](auto done) { store.createTimeline(name, done); })
        .value_or(std::nullopt);
}

std::optional<CardFileContent> saveCard(FileSystemDataManager &store, const CardFileContent &card,
                                        const FileTimeline &year)
{
    return await<std::optional<CardFileContent>>([&](auto done) { store.saveCard(card, std::nullopt, year, done); })
        .value_or(std::nullopt);
}

std::optional<FileTimeline> newYear(Peer &peer, const QString &name)
{
    std::optional<FileTimeline> year = createYear(*peer.store, name);
    // Flushing pending uploads means the new year has reached the backend before the caller shares
    // or inspects it. A failure in the flush is thrown here.
    GatewayTest::run(peer.sync->flushPendingUploads(std::chrono::seconds(10)));
    return year;
}

QByteArray mintToken(const QUuid &userId)
{
    // The token is valid for 600 seconds from now, and each call carries a new session id.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject header{{QStringLiteral("alg"), QStringLiteral("HS256")},
                             {QStringLiteral("typ"), QStringLiteral("JWT")}};
    const QJsonObject claims{{QStringLiteral("sub"), userId.toString(QUuid::WithoutBraces)},
                             {QStringLiteral("role"), QStringLiteral("authenticated")},
                             {QStringLiteral("aud"), QStringLiteral("authenticated")},
                             {QStringLiteral("iat"), now},
                             {QStringLiteral("exp"), now + 600},
                             {QStringLiteral("session_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    const auto encode = [](const QByteArray &bytes) {
        return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    const QByteArray signingInput = encode(QJsonDocument(header).toJson(QJsonDocument::Compact)) + '.'
        + encode(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    // HMAC-SHA256 over the base64url header and claims with the backend's secret; the backend then
    // accepts the token as coming from userId.
    const QByteArray signature =
        QMessageAuthenticationCode::hash(signingInput, backend().jwtSecret, QCryptographicHash::Sha256);
    return signingInput + '.' + encode(signature);
}

bool insertRawCards(const QUuid &userId, const QJsonArray &rows)
{
    QNetworkAccessManager network;
    // Rows go straight to the table's REST endpoint as the given user, bypassing the gateway and
    // its sync.
    QNetworkRequest request(QUrl(backend().url + QStringLiteral("/rest/v1/sync_cards")));
    request.setRawHeader("apikey", backend().anonKey.toUtf8());
    request.setRawHeader("Authorization", "Bearer " + mintToken(userId));
    request.setRawHeader("Prefer", "return=minimal");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply *reply = network.post(request, QJsonDocument(rows).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The local event loop makes the call synchronous; it has no timeout, so it returns only when
    // the reply finishes.
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Any 2xx counts as success: 201 gives 201/100 == 2. A network error has no HTTP status, reads
    // as 0, and fails.
    if (status / 100 != 2)
        qWarning() << "raw insert failed" << status << reply->readAll();
    reply->deleteLater();
    return status / 100 == 2;
}

std::optional<SharedTimeline> shareAndJoin(Peer &owner, const FileTimeline &year, Peer &member)
{
    try {
        // The share code exists only after the shared timeline is created, so the three calls must
        // run in this order.
        const SharedTimeline shared = GatewayTest::run(owner.gateway->createSharedTimeline(year));
        const QString code = GatewayTest::run(owner.gateway->generateShareCode(shared.id));
        GatewayTest::run(member.gateway->joinTimeline(code));
        return shared;
    } catch (const std::exception &e) {
        qWarning() << "sharing failed:" << e.what();
        return std::nullopt;
    }
}

QHash<QString, QByteArray> filesBelow(const QString &folder)
{
    QHash<QString, QByteArray> files;
    // Hidden files are included and subfolders are walked, so dot-files the store writes are
    // compared too.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            files.insert(QDir(folder).relativeFilePath(path), file.readAll());
    }
    return files;
}

} // namespace SyncTest
