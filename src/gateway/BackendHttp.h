#pragma once

#include "BackendConfiguration.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class SupabaseError;
class QObject;
class QThread;

// A request's body, sent as its parts one after another: a large part (a card's
// picture) goes out from its own bytes and is never copied into one array with
// the rest.
struct RequestBody
{
    RequestBody(QByteArray whole) : parts{std::move(whole)} { }
    RequestBody(QList<QByteArray> parts) : parts(std::move(parts)) { }
    QList<QByteArray> parts;
};

// One HTTP exchange with the backend.
struct HttpAnswer
{
    int status = 0;
    QByteArray body;
};

// Sends requests to the configured backend: the apikey header on every request,
// a 30 s transfer timeout (nothing arrived for that long), an overall deadline
// that grows with the bytes moved (so an answer that trickles in forever is
// abandoned while a large one on a slow line still finishes), no redirects followed (a 3xx is an error), TLS errors
// never ignored, and answers above a size limit refused. A request that got no
// HTTP answer throws SupabaseError(network) with our own text; any HTTP status is
// returned to the caller to interpret. Nothing here logs.
//
// Every exchange runs on one of this object's network threads (the least busy),
// each of which owns a QNetworkAccessManager: the request is made, the answer read into one buffer,
// size-limited and status-checked there, and only the finished answer is moved
// back to the calling coroutine (started and resumed on the main thread). A large
// answer therefore costs the main thread nothing while it arrives. Destroying this
// object stops the threads; exchanges still in flight are abandoned (their
// coroutines are never resumed).
class BackendHttp
{
public:
    static constexpr int transferTimeoutMs = 30000;
    // Every exchange ends by this time after it was sent, plus one second for each
    // deadlineBytesPerSecond bytes sent or received so far.
    static constexpr std::chrono::milliseconds defaultExchangeDeadline{60000};
    static constexpr qint64 deadlineBytesPerSecond = 8 * 1024;
    // The largest answer taken when the request names no limit of its own
    // (a year's card rows come in pages, each with its own limit).
    static constexpr qint64 defaultAnswerLimit = qint64(32) * 1024 * 1024;
    // Network threads, each with its own access manager (and so its own HTTP
    // thread in Qt): the answers of a pull's years arrive side by side.
    static constexpr int networkThreads = 3;
    // How much of an answer Qt's HTTP thread reads ahead of the network thread.
    static constexpr qint64 readAheadBytes = 1024 * 1024;
    // Spare bytes kept after an answer's end, for parsers that read past it.
    static constexpr qsizetype answerPadding = 64;

    using Headers = QList<QPair<QByteArray, QByteArray>>;
    // Makes the access manager, on the network thread, which owns and deletes it.
    using NetworkFactory = std::function<QNetworkAccessManager *()>;

    // makeNetwork null: a plain QNetworkAccessManager. threads 0: networkThreads.
    explicit BackendHttp(BackendConfiguration configuration, NetworkFactory makeNetwork = {}, int threads = 0);
    ~BackendHttp();
    BackendHttp(const BackendHttp &) = delete;
    BackendHttp &operator=(const BackendHttp &) = delete;

    const BackendConfiguration &configuration() const { return m_configuration; }

    // bearer: the user's access token, or empty for the anon key. limit: the
    // largest answer taken for this request (nothing: answerLimit).
    QCoro::Task<HttpAnswer> send(QByteArray method, QUrl url, QByteArray bearer, Headers headers,
                                 std::optional<RequestBody> body, std::optional<qint64> limit = std::nullopt);

    // Read when a request without a limit of its own is sent.
    qint64 answerLimit = defaultAnswerLimit;
    std::chrono::milliseconds exchangeDeadline = defaultExchangeDeadline;

    // Whether the error is the refusal of an answer above the request's limit.
    static bool isAnswerTooLarge(const SupabaseError &error);

private:
    class NetworkWorker;

    // One network thread and what it is doing.
    struct Lane
    {
        std::unique_ptr<QThread> thread;
        NetworkWorker *worker = nullptr; // lives on thread and is deleted there
        int inFlight = 0;                // exchanges sent and not yet answered (main thread)
    };

    BackendConfiguration m_configuration;
    std::vector<Lane> m_lanes;
    std::unique_ptr<QObject> m_receiver; // main thread: where finished answers are delivered
};
