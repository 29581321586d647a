/*
 * Test helpers for a gateway run against a local backend: they read the backend's settings from
 * the environment, make unique sign-up emails, record every HTTP request the gateway sends, build
 * a gateway wired to that recorder, and mint HS256 tokens. A RecordingNetwork is shared between
 * two threads. The RecordingAccessManager that networkFactory() makes writes into it on the
 * network thread, while the test reads it on its own thread, so every accessor takes the same
 * mutex. makeGateway() returns only after the session restore started by the manager's constructor
 * has ended.
 */
#include "GatewayTestSupport.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QNetworkReply>

namespace GatewayTest {

LocalBackend localBackend()
{
    LocalBackend backend;
    // An unset variable yields an empty value, so available() turns false when the URL or anon key
    // is missing.
    backend.url = qEnvironmentVariable("PLENWICK_TEST_BACKEND_URL");
    backend.confirmUrl = qEnvironmentVariable("PLENWICK_TEST_BACKEND_URL_CONFIRM");
    backend.anonKey = qEnvironmentVariable("PLENWICK_TEST_ANON_KEY");
    backend.jwtSecret = qgetenv("PLENWICK_TEST_JWT_SECRET");
    return backend;
}

QString randomEmail()
{
    // Id128 gives 32 hex digits with no braces or dashes, so each call yields a fresh address.
    return QStringLiteral("user-%1@example.test").arg(QUuid::createUuid().toString(QUuid::Id128));
}

int RecordingNetwork::count(const QString &pathFragment) const
{
    const QMutexLocker lock(&m_mutex);
    int n = 0;
    // Path and encoded query are joined so a fragment may span both, and the bool adds 0 or 1. A
    // request to "/rest/v1/sync_cards" with "?select=id" matches "cards?select" and counts once,
    // however often the fragment repeats.
    for (const Request &request : requests)
        n += (request.path() + request.query()).contains(pathFragment);
    return n;
}

void RecordingNetwork::clear()
{
    const QMutexLocker lock(&m_mutex);
    requests.clear();
}

qsizetype RecordingNetwork::made() const
{
    const QMutexLocker lock(&m_mutex);
    return requests.size();
}

void RecordingNetwork::setBeforeSending(std::function<void(const Request &)> hook)
{
    const QMutexLocker lock(&m_mutex);
    m_beforeSending = std::move(hook);
}

// Returns a copy so the caller runs the hook after the lock is released; a blocking hook then
// cannot stall record() or made() on the test thread.
std::function<void(const RecordingNetwork::Request &)> RecordingNetwork::beforeSending() const
{
    const QMutexLocker lock(&m_mutex);
    return m_beforeSending;
}

void RecordingNetwork::failMethod(const QByteArray &method)
{
    const QMutexLocker lock(&m_mutex);
    m_failMethod = method;
}

bool RecordingNetwork::fails(const QByteArray &method) const
{
    const QMutexLocker lock(&m_mutex);
    // An empty m_failMethod matches no method, so only failAll can fail requests until
    // failMethod() is given a verb.
    return failAll || (!m_failMethod.isEmpty() && method == m_failMethod);
}

void RecordingNetwork::record(Request request)
{
    const QMutexLocker lock(&m_mutex);
    requests.append(std::move(request));
}

class RecordingAccessManager : public QNetworkAccessManager
{
public:
    explicit RecordingAccessManager(std::shared_ptr<RecordingNetwork> recorder) : m_recorder(std::move(recorder)) { }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
    {
        RecordingNetwork::Request recorded;
        // Only what the custom-verb attribute carries is recorded; a request without it gets an
        // empty method, which failMethod() never matches.
        recorded.method = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
        recorded.url = request.url();
        recorded.request = request;
        recorded.thread = QThread::currentThread();
        QBuffer *copy = nullptr;
        if (data) {
            // Reading the body consumes the caller's device, so a copy of the bytes is handed on
            // to the real request instead.
            recorded.body = data->readAll();
            copy = new QBuffer(this);
            copy->setData(recorded.body);
            copy->open(QIODevice::ReadOnly);
        }
        // Recorded before the hook runs, so a test holding the request back in the hook already
        // sees it in the record.
        m_recorder->record(recorded);
        if (const auto hook = m_recorder->beforeSending())
            hook(recorded);
        QNetworkRequest sent = request;
        if (m_recorder->fails(recorded.method)) {
            QUrl closed = request.url();
            // Only the port changes, so the failing request keeps its host, path and headers.
            closed.setPort(1); // nothing listens there: connection refused
            sent.setUrl(closed);
        }
        QNetworkReply *reply = QNetworkAccessManager::createRequest(op, sent, copy);
        // The copy starts under the manager and is moved under the reply so it lives exactly as
        // long as the request that reads it.
        if (copy)
            copy->setParent(reply);
        return reply;
    }

private:
    std::shared_ptr<RecordingNetwork> m_recorder;
};

std::function<QNetworkAccessManager *()> RecordingNetwork::networkFactory(std::shared_ptr<RecordingNetwork> recorder)
{
    // Each manager holds a shared reference, so the recorder outlives whichever of test and
    // gateway lets go first.
    return [recorder] { return new RecordingAccessManager(recorder); };
}

std::unique_ptr<Gateway> makeGateway(const BackendConfiguration &configuration,
                                     std::shared_ptr<MemorySecretStore> store)
{
    auto gateway = std::make_unique<Gateway>();
    // Passing in an existing store lets a second gateway restore the session that an earlier one
    // saved.
    gateway->store = store ? store : std::make_shared<MemorySecretStore>();
    gateway->network = std::make_shared<RecordingNetwork>();
    SupabaseManager::Options options;
    options.configuration = configuration;
    options.secretStore = gateway->store;
    options.makeNetwork = RecordingNetwork::networkFactory(gateway->network);
    options.clock = gateway->clock.clock();
    gateway->manager = std::make_unique<SupabaseManager>(options);
    awaitSessionRestore(*gateway->manager);
    return gateway;
}

QByteArray mintToken(const QByteArray &secret, const QJsonObject &claims)
{
    const auto part = [](const QByteArray &bytes) {
        return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    // The JWT signing input is the base64url header and the compact JSON claims, joined by a dot;
    // the signature is HMAC-SHA256 over that input, also base64url without padding.
    const QByteArray input =
        part(R"({"alg":"HS256","typ":"JWT"})") + '.' + part(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    return input + '.' + part(QMessageAuthenticationCode::hash(input, secret, QCryptographicHash::Sha256));
}

} // namespace GatewayTest
