#include "BackendHttp.h"

#include "Handoff.h"
#include "PresentPages.h"
#include "SupabaseError.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QElapsedTimer>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <variant>

namespace {

using Outcome = std::variant<HttpAnswer, SupabaseError>;

// What the caller asked for, handed to the network thread.
struct Exchange
{
    QByteArray method;
    QUrl url;
    QByteArray bearer;
    BackendHttp::Headers headers;
    std::optional<RequestBody> body;
    qint64 limit = 0;
    std::chrono::milliseconds deadline{0};
};

// One answer being read on the network thread.
struct Transfer
{
    QByteArray received;
    qint64 limit = 0;
    bool tooLarge = false;
    bool timedOut = false;
    bool done = false;
    // The overall deadline: its base, the bytes moved so far either way, and the
    // time since the request was sent.
    std::chrono::milliseconds deadline{0};
    qint64 sent = 0;          // as Qt reports it (at most every 100 ms)
    qint64 receivedTotal = 0; // as read
    QElapsedTimer clock;

    qint64 allowedMs() const
    {
        const qint64 moved = sent + receivedTotal;
        return qint64(deadline.count()) + moved / BackendHttp::deadlineBytesPerSecond * 1000
            + moved % BackendHttp::deadlineBytesPerSecond * 1000 / BackendHttp::deadlineBytesPerSecond;
    }
};

// Our own text per failure; errorString() is never used as it can hold the URL.
QString networkFailureText(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("The sharing service refused the connection.");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("The sharing service closed the connection.");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("The sharing service's address could not be found.");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("The sharing service did not answer in time.");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("A secure connection to the sharing service could not be made.");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return QStringLiteral("The network is not available.");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return QStringLiteral("The network proxy could not be used.");
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("The sharing service redirected the request; redirects are not followed.");
    default:
        return QStringLiteral("The sharing service could not be reached.");
    }
}

// A body of several parts read as one, without joining them: Qt's HTTP code reads
// it a piece at a time. It can be read again from the start (Qt does so when it
// sends the request once more on a new connection).
class BodyParts : public QIODevice
{
public:
    explicit BodyParts(QList<QByteArray> parts) : m_parts(std::move(parts))
    {
        for (const QByteArray &part : std::as_const(m_parts))
            m_size += part.size();
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }
    bool seek(qint64 position) override
    {
        if (position < 0 || position > m_size || !QIODevice::seek(position))
            return false;
        m_at = position;
        return true;
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        qint64 done = 0;
        qint64 start = 0; // of the part at hand
        for (const QByteArray &part : std::as_const(m_parts)) {
            const qint64 end = start + part.size();
            if (done < maxSize && m_at < end) {
                const qint64 count = std::min(maxSize - done, end - m_at);
                std::memcpy(data + done, part.constData() + (m_at - start), size_t(count));
                done += count;
                m_at += count;
            }
            start = end;
        }
        return done;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QList<QByteArray> m_parts;
    qint64 m_size = 0;
    qint64 m_at = 0;
};

QString tooLargeText()
{
    return QStringLiteral("The sharing service's answer is too large.");
}

SupabaseError tooLargeError()
{
    return SupabaseError(SupabaseError::Case::invalidResponse, tooLargeText());
}

// Reads what has arrived straight into one buffer sized from Content-Length (plus
// room for a parser's padding, so that decoding needs no copy), and refuses the
// answer as soon as it passes the limit.
void take(QNetworkReply *reply, Transfer &transfer)
{
    if (transfer.tooLarge)
        return;
    QByteArray &received = transfer.received;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > transfer.limit) {
        transfer.tooLarge = true;
        reply->abort();
        return;
    }
    if (received.isEmpty() && length.isValid()
        && received.capacity() < length.toLongLong() + BackendHttp::answerPadding)
        received.reserve(length.toLongLong() + BackendHttp::answerPadding);
    for (qint64 available = reply->bytesAvailable(); available > 0; available = reply->bytesAvailable()) {
        const qsizetype size = received.size();
        if (size + available > transfer.limit) {
            transfer.tooLarge = true;
            reply->abort();
            return;
        }
        if (received.capacity() < size + available + BackendHttp::answerPadding)
            received.reserve(
                std::max<qsizetype>(2 * received.capacity(), size + available + BackendHttp::answerPadding));
        received.resize(size + available);
        // An answer always goes into fresh memory (it is handed over whole, and
        // its pictures keep it).
        makePagesPresent(received.constData() + size, size_t(available));
        const qint64 read = reply->read(received.data() + size, available);
        received.resize(size + std::max<qint64>(read, 0));
        transfer.receivedTotal += std::max<qint64>(read, 0);
        if (read <= 0)
            break;
    }
}

// The finished reply as the caller's answer or error.
Outcome finish(QNetworkReply *reply, Transfer &transfer)
{
    if (transfer.tooLarge)
        return tooLargeError();
    if (transfer.timedOut)
        return SupabaseError(SupabaseError::Case::network, networkFailureText(QNetworkReply::TimeoutError));
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Connection and proxy failures (codes below 200) leave no complete answer, even
    // when the headers had already arrived.
    const QNetworkReply::NetworkError error = reply->error();
    if (!statusAttribute.isValid() || statusAttribute.toInt() == 0
        || (error != QNetworkReply::NoError && int(error) < 200))
        return SupabaseError(SupabaseError::Case::network, networkFailureText(error));
    const int status = statusAttribute.toInt();
    if (status >= 300 && status < 400)
        return SupabaseError(SupabaseError::Case::network, networkFailureText(QNetworkReply::InsecureRedirectError),
                             status);
    take(reply, transfer);
    if (transfer.tooLarge)
        return tooLargeError();
    // An answer cut off is not an answer, even when Qt reports no error for it. (A
    // compressed answer's length is that of its compressed bytes.)
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (length.isValid() && (encoding.isEmpty() || encoding == "identity")
        && transfer.received.size() != length.toLongLong())
        return SupabaseError(SupabaseError::Case::network,
                             networkFailureText(QNetworkReply::RemoteHostClosedError));
    return HttpAnswer{status, std::move(transfer.received)};
}

} // namespace

// Lives on the network thread: owns the access manager and runs every exchange.
class BackendHttp::NetworkWorker : public QObject
{
public:
    NetworkWorker(BackendConfiguration configuration, NetworkFactory makeNetwork)
        : m_configuration(std::move(configuration)), m_makeNetwork(std::move(makeNetwork))
    {
    }

    // Sends the request; the outcome goes to `receiver`'s thread through `sender`.
    void start(const Exchange &exchange, Handoff<Outcome>::Sender sender, QObject *receiver)
    {
        QNetworkRequest request(exchange.url);
        request.setTransferTimeout(transferTimeoutMs);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        request.setRawHeader("apikey", m_configuration.anonKey());
        request.setRawHeader("Authorization",
                             "Bearer " + (exchange.bearer.isEmpty() ? m_configuration.anonKey() : exchange.bearer));
        for (const auto &header : exchange.headers)
            request.setRawHeader(header.first, header.second);
        if (exchange.body)
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

        QNetworkAccessManager *manager = network();
        QNetworkReply *reply = nullptr;
        if (!exchange.body) {
            reply = manager->sendCustomRequest(request, exchange.method);
        } else if (exchange.body->parts.size() == 1) {
            reply = manager->sendCustomRequest(request, exchange.method, exchange.body->parts.first());
        } else {
            auto *parts = new BodyParts(exchange.body->parts);
            request.setHeader(QNetworkRequest::ContentLengthHeader, parts->size());
            reply = manager->sendCustomRequest(request, exchange.method, parts);
            parts->setParent(reply);
        }
        // Qt's HTTP thread holds at most this much of the answer ahead of us, so a
        // large answer is not buffered twice.
        reply->setReadBufferSize(readAheadBytes);

        auto transfer = std::make_shared<Transfer>();
        transfer->limit = exchange.limit;
        transfer->deadline = exchange.deadline;
        transfer->clock.start();
        QObject::connect(reply, &QNetworkReply::readyRead, this, [reply, transfer] { take(reply, *transfer); });
        QObject::connect(reply, &QNetworkReply::uploadProgress, this,
                         [transfer](qint64 sent, qint64) { transfer->sent = std::max(transfer->sent, sent); });
        // Checked when due; the bytes moved meanwhile put it off by the time they earned.
        auto *deadline = new QTimer(reply);
        deadline->setSingleShot(true);
        QObject::connect(deadline, &QTimer::timeout, reply, [reply, transfer, deadline] {
            const qint64 left = transfer->allowedMs() - transfer->clock.elapsed();
            if (left > 0) {
                deadline->start(int(std::min<qint64>(left, std::numeric_limits<int>::max())));
                return;
            }
            transfer->timedOut = true;
            reply->abort();
        });
        deadline->start(int(std::min<qint64>(exchange.deadline.count(), std::numeric_limits<int>::max())));
        auto finished = [reply, transfer, sender, receiver] {
            if (transfer->done)
                return;
            transfer->done = true;
            Outcome outcome = finish(reply, *transfer);
            reply->deleteLater();
            sender.send(receiver, std::move(outcome));
        };
        QObject::connect(reply, &QNetworkReply::finished, this, finished);
        if (reply->isFinished())
            finished();
    }

    // Abandons the exchanges in flight (their callers are never resumed) and lets
    // go of the access manager, with its replies. Runs on the network thread,
    // after its event loop has ended.
    ~NetworkWorker() override
    {
        if (!m_network)
            return;
        const QList<QNetworkReply *> replies = m_network->findChildren<QNetworkReply *>();
        for (QNetworkReply *reply : replies) {
            QObject::disconnect(reply, nullptr, this, nullptr);
            reply->abort();
        }
        delete m_network;
    }

private:
    QNetworkAccessManager *network()
    {
        if (!m_network) {
            m_network = m_makeNetwork ? m_makeNetwork() : new QNetworkAccessManager;
            m_makeNetwork = nullptr;
        }
        return m_network;
    }

    BackendConfiguration m_configuration;
    NetworkFactory m_makeNetwork;
    QNetworkAccessManager *m_network = nullptr;
};

namespace {

// Runs the event loop and then deletes the worker on the thread itself. Stopping
// needs no event to be delivered, so it also works while the application object
// is being destroyed (when Qt no longer delivers events to any thread).
class NetworkThread : public QThread
{
public:
    explicit NetworkThread(QObject *worker) : m_worker(worker) { setObjectName(QStringLiteral("Backend network")); }

protected:
    void run() override
    {
        exec();
        delete m_worker;
    }

private:
    QObject *m_worker;
};

} // namespace

BackendHttp::BackendHttp(BackendConfiguration configuration, NetworkFactory makeNetwork, int threads)
    : m_configuration(std::move(configuration)), m_receiver(std::make_unique<QObject>())
{
    m_lanes.resize(threads > 0 ? threads : networkThreads);
    for (Lane &lane : m_lanes) {
        lane.worker = new NetworkWorker(m_configuration, makeNetwork);
        lane.thread = std::make_unique<NetworkThread>(lane.worker);
        lane.worker->moveToThread(lane.thread.get());
        lane.thread->start();
    }
}

BackendHttp::~BackendHttp()
{
    for (Lane &lane : m_lanes)
        lane.thread->quit();
    for (Lane &lane : m_lanes)
        lane.thread->wait();
    // Answers delivered but not yet taken go with the receiver's queued calls; no
    // other thread posts to it any more.
    m_receiver.reset();
}

bool BackendHttp::isAnswerTooLarge(const SupabaseError &error)
{
    return error.errorCase() == SupabaseError::Case::invalidResponse && error.message() == tooLargeText();
}

QCoro::Task<HttpAnswer> BackendHttp::send(QByteArray method, QUrl url, QByteArray bearer, Headers headers,
                                          std::optional<RequestBody> body, std::optional<qint64> limit)
{
    Exchange exchange{std::move(method),  std::move(url),  std::move(bearer),
                      std::move(headers), std::move(body), limit.value_or(answerLimit), exchangeDeadline};
    Handoff<Outcome> handoff;
    // The least busy thread takes it.
    Lane *lane = &*std::min_element(m_lanes.begin(), m_lanes.end(),
                                    [](const Lane &a, const Lane &b) { return a.inFlight < b.inFlight; });
    ++lane->inFlight;
    QMetaObject::invokeMethod(
        lane->worker,
        [worker = lane->worker, exchange = std::move(exchange), sender = handoff.sender(),
         receiver = m_receiver.get()] { worker->start(exchange, sender, receiver); },
        Qt::QueuedConnection);
    Outcome outcome = co_await handoff;
    --lane->inFlight;
    if (const auto *error = std::get_if<SupabaseError>(&outcome))
        throw SupabaseError(*error);
    HttpAnswer answer = std::move(std::get<HttpAnswer>(outcome));
    co_return answer;
}
