#pragma once

#include "HttpExchange.h"

#include <QByteArrayView>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
}

// Limits of the HTTP side of the local backend.
struct HttpLimits
{
    // Client connections served at once. Past it, a new connection waits until
    // one of them ends (it is accepted by the system and answered later).
    int maxConnections = 64;
    // A connection with no request in progress is closed after this long, so
    // idle keep-alive connections do not hold the places above for long.
    int idleTimeoutSeconds = 5;
    // Within a request or a reply: the client must send or take data this often.
    int ioTimeoutSeconds = 60;
    // A request's head (request line and headers) must be complete this long
    // after its first byte can be read, however steadily it trickles in; past it
    // the client gets 408 and the connection ends.
    std::chrono::milliseconds headTimeout = std::chrono::seconds(10);
    // A request body above this gets 413.
    std::size_t bodyLimit = std::size_t(512) * 1024 * 1024;
    // A streamed reply waits for the client once this much is made but unsent.
    qsizetype writeAhead = 4 * 1024 * 1024;
};

// The HTTP layer of the local backend on cpp-httplib: requests are parsed and
// answered by the library on its own threads (blocking, one connection per
// thread, at most HttpLimits::maxConnections), handed to a dispatcher as
// HttpRequest and answered from its HttpReply. The loop over a connection's
// requests is ours: one read buffer for the whole connection (requests sent
// back to back are answered in order), a deadline for each request head, and
// the connection ends after any answer the library gives on its own to a head
// it could not read (400, 414, 408). A dispatcher that streams its
// reply runs on a thread of its own while the connection sends what it has made,
// chunked (HTTP/1.0: until the connection closes).
//
// One line per request goes to the log: method, path, status and error code,
// with control characters escaped. Never the query, a header or a body.
class HttpServer
{
public:
    using Dispatcher = std::function<HttpReply(const HttpRequest &request, ReplyStream *stream)>;
    using LogSink = std::function<void(QByteArrayView line)>; // line ends with '\n'

    explicit HttpServer(Dispatcher dispatcher, HttpLimits limits = {}, LogSink log = {});
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds host:port (port 0: a free one); the bound port, or -1.
    int bind(const std::string &host, int port);
    // Serves until stop(); returns false when it could not start.
    bool serve();
    // From any thread: stops accepting and ends idle connections; serve() returns.
    void stop();

    int activeConnections() const { return m_active.load(); }
    int peakConnections() const { return m_peak.load(); }
    // Accepted connections waiting for a place.
    int waitingConnections() const { return m_waiting.load(); }

    // The request's line as the log writes it (without the line end).
    static QByteArray logLine(const HttpRequest &request, const HttpReply &reply);

private:
    class Slots;
    void serveConnection(const std::function<void()> &connection);
    void handle(const httplib::Request &source, QByteArray body, httplib::Response &response);

    Dispatcher m_dispatcher;
    HttpLimits m_limits;
    LogSink m_log;
    std::unique_ptr<httplib::Server> m_server;
    std::atomic<int> m_active{0};
    std::atomic<int> m_peak{0};
    std::atomic<int> m_waiting{0};
    std::mutex m_placesMutex; // guards m_places and m_stopping
    Slots *m_places = nullptr; // owned by the library while it serves
    bool m_stopping = false;
};
