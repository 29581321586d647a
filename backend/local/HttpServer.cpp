#include "HttpServer.h"

#include <httplib.h>

#include <QUrl>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Requests one connection may carry; in practice unlimited, as a client keeps
// its connection as long as it likes (the idle timeout still ends it).
constexpr std::size_t kRequestsPerConnection = 1000000;
// Pieces of a streamed reply smaller than this are sent together.
constexpr qsizetype kCoalesceBelow = 64 * 1024;

// Headers the APIs read that take one value. Two different values get 400
// instead of one of them picked silently; repeating the same value is harmless.
// Prefer is a list by definition: its lines are joined with ", ". The others are
// not read (Content-Type, Range, Accept-Encoding are removed before routing) or
// read only by the library (Content-Length and Transfer-Encoding, checked there).
constexpr const char *kSingleValueHeaders[] = {"authorization", "apikey", "accept"};
constexpr const char *kListHeaders[] = {"prefer"};

void writeToStandardError(QByteArrayView line)
{
    std::fwrite(line.data(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

template<std::size_t N>
bool listed(const QByteArray &lowerCaseName, const char *const (&names)[N])
{
    for (const char *name : names)
        if (lowerCaseName == name)
            return true;
    return false;
}

QByteArray trimmed(const std::string &text)
{
    return QByteArray::fromStdString(text).trimmed();
}

// Whether the request's values of a header disagree (after trimming).
bool conflicting(const httplib::Request &request, const char *name)
{
    const std::size_t count = request.get_header_value_count(name);
    for (std::size_t i = 1; i < count; ++i)
        if (trimmed(request.get_header_value(name, i)) != trimmed(request.get_header_value(name, 0)))
            return true;
    return false;
}

void setJsonError(httplib::Response &response, int status, const QByteArray &message)
{
    response.status = status;
    response.set_content("{\"message\":\"" + message.toStdString() + "\"}", "application/json; charset=utf-8");
}

// Answers with an empty body and ends the connection: after a request whose
// body cannot be read (or was not), nothing more on it can be trusted.
void refuse(httplib::Response &response, int status)
{
    response.status = status;
    response.set_content_provider(0, "text/plain", [](std::size_t, std::size_t, httplib::DataSink &) {
        return false; // the library closes the connection when a body fails
    });
    response.headers.erase("Content-Type");
    response.set_header("Content-Length", "0");
    response.set_header("Connection", "close");
}

bool isDecimal(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 15)
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Checks the framing of a request before the library reads its body, and turns
// off what the library would otherwise do with a request behind the APIs' back.
httplib::Server::HandlerResponse prepare(const httplib::Request &constRequest, httplib::Response &response,
                                         std::size_t bodyLimit)
{
    using Handled = httplib::Server::HandlerResponse;
    // The hook gets the library's own request object, not a copy: this is the
    // one place where its reading of the request can still be adjusted.
    auto &request = const_cast<httplib::Request &>(constRequest);

    const bool chunked = request.has_header("Transfer-Encoding");
    const bool sized = request.has_header("Content-Length");
    // Two lengths, a length beside chunks or a length that is no number: where
    // the body ends is unclear.
    if (conflicting(request, "Content-Length") || conflicting(request, "Transfer-Encoding") || (chunked && sized)
        || (sized && !isDecimal(trimmed(request.get_header_value("Content-Length"))))) {
        refuse(response, 400);
        return Handled::Handled;
    }
    if (chunked && trimmed(request.get_header_value("Transfer-Encoding")).toLower() != "chunked") {
        refuse(response, 501);
        return Handled::Handled;
    }
    if (sized && trimmed(request.get_header_value("Content-Length")).toULongLong() > bodyLimit) {
        refuse(response, 413);
        return Handled::Handled;
    }
    // Without either header a request has no body (the library would read to
    // the connection's end).
    if (!chunked && !sized)
        request.headers.emplace("Content-Length", "0");

    // Answers are whole and uncompressed, and every body goes to the APIs as
    // sent: no ranges, no compression, no form or multipart parsing.
    request.ranges.clear();
    request.headers.erase("Range");
    request.headers.erase("Accept-Encoding");
    request.headers.erase("Content-Type");
    return Handled::Unhandled;
}

// The request as the APIs see it; nullopt (with the answer set) when a header
// the APIs rely on comes with two different values.
std::optional<HttpRequest> toRequest(const httplib::Request &source, QByteArray body, httplib::Response &response,
                                     QByteArray *errorCode)
{
    HttpRequest request;
    request.method = QByteArray::fromStdString(source.method).toUpper();
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(source.target));
    if (!url.isValid() || !source.target.starts_with('/')) {
        response.status = 400;
        return std::nullopt;
    }
    request.path = url.path();
    request.rawQuery = url.query(QUrl::FullyEncoded).toUtf8();
    for (const auto &[name, value] : source.headers) {
        const QByteArray key = QByteArray::fromStdString(name).toLower();
        const QByteArray text = QByteArray::fromStdString(value).trimmed();
        const auto known = request.headers.constFind(key);
        if (known == request.headers.cend()) {
            request.headers.insert(key, text);
        } else if (listed(key, kListHeaders)) {
            request.headers.insert(key, *known + ", " + text);
        } else if (*known != text && listed(key, kSingleValueHeaders)) {
            setJsonError(response, 400, "Conflicting values of the " + key + " header");
            *errorCode = "duplicate_header";
            request.body = std::move(body);
            return std::nullopt;
        } else {
            request.headers.insert(key, text);
        }
    }
    request.body = std::move(body);
    return request;
}

QByteArray contentType(const QList<QPair<QByteArray, QByteArray>> &headers)
{
    for (const auto &[name, value] : headers)
        if (name.compare("content-type", Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

void setHeaders(httplib::Response &response, const QList<QPair<QByteArray, QByteArray>> &headers, bool skipContentType)
{
    for (const auto &[name, value] : headers) {
        if (skipContentType && name.compare("content-type", Qt::CaseInsensitive) == 0)
            continue;
        response.set_header(name.toStdString(), value.toStdString());
    }
}

// A whole reply. The body is handed out from the reply's own buffer.
void setWhole(httplib::Response &response, const HttpReply &reply)
{
    response.status = reply.status;
    if (reply.body.isEmpty()) {
        setHeaders(response, reply.headers, false);
        return;
    }
    setHeaders(response, reply.headers, true);
    const QByteArray body = reply.body;
    response.set_content_provider(
        std::size_t(body.size()), contentType(reply.headers).toStdString(),
        [body](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
            return sink.write(body.constData() + offset, length);
        });
}

// A reply that a dispatcher on another thread sends while it makes it: the
// connection's thread waits for the status, then sends the pieces as they come.
// The maker waits once writeAhead bytes are made but not sent; both sides learn
// when the other is gone.
class StreamedReply : public ReplyStream
{
public:
    explicit StreamedReply(qsizetype writeAhead) : m_writeAhead(writeAhead) {}

    bool start(int status, const QList<QPair<QByteArray, QByteArray>> &headers) override
    {
        const std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        m_started = true;
        m_status = status;
        m_headers = headers;
        m_changed.notify_all();
        return true;
    }

    bool write(QByteArrayView piece) override
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_closed || m_queued < m_writeAhead; });
        if (m_closed)
            return false;
        if (piece.isEmpty())
            return true;
        if (!m_pieces.empty() && m_pieces.back().size() < kCoalesceBelow && piece.size() < kCoalesceBelow)
            m_pieces.back().append(piece);
        else
            m_pieces.emplace_back(piece.toByteArray());
        m_queued += piece.size();
        m_changed.notify_all();
        return true;
    }

    // The maker's end: its reply (streamed or whole).
    void finish(HttpReply reply)
    {
        const std::lock_guard lock(m_mutex);
        m_result = std::move(reply);
        m_finished = true;
        m_changed.notify_all();
    }

    // Waits for the status of a streamed reply (true) or for a whole reply (false).
    bool waitForStart()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_started || m_finished; });
        return m_started;
    }

    int status() const { return m_status; }
    const QList<QPair<QByteArray, QByteArray>> &headers() const { return m_headers; }
    HttpReply result()
    {
        const std::lock_guard lock(m_mutex);
        return m_result;
    }

    // The connection's side: sends what is made; false when the body broke off.
    bool pull(httplib::DataSink &sink)
    {
        std::deque<QByteArray> pieces;
        bool ended = false;
        bool aborted = false;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_pieces.empty() || m_finished; });
            pieces.swap(m_pieces);
            ended = m_finished;
            aborted = m_finished && m_result.aborted;
        }
        for (const QByteArray &piece : pieces) {
            if (!sink.write(piece.constData(), std::size_t(piece.size()))) {
                close();
                return false;
            }
            {
                const std::lock_guard lock(m_mutex);
                m_queued -= piece.size();
            }
            m_changed.notify_all();
        }
        if (!ended)
            return true;
        if (aborted)
            return false;
        sink.done();
        return true;
    }

    // The connection is done with the reply: the maker's next write fails.
    void close()
    {
        const std::lock_guard lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

    std::thread maker;

private:
    const qsizetype m_writeAhead;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false;
    bool m_finished = false;
    bool m_closed = false;
    int m_status = 200;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    std::deque<QByteArray> m_pieces;
    qsizetype m_queued = 0;
    HttpReply m_result;
};

// One client connection as the library reads and writes it, for as long as the
// connection lasts. The library's own stream lives for one request, so what a
// client sent ahead of time (the next requests, written back to back) was lost
// with it; here it stays buffered for the next request. While a request head is
// being read, every wait for data ends at the head's deadline as well.
class ConnectionStream : public httplib::Stream
{
public:
    using Clock = std::chrono::steady_clock;

    ConnectionStream(socket_t socket, const HttpLimits &limits) : m_socket(socket), m_limits(limits) { }

    bool is_readable() const override { return buffered() || waitForData(); }

    bool is_writable() const override { return poll(POLLOUT, std::chrono::seconds(m_limits.ioTimeoutSeconds)) > 0; }

    ssize_t read(char *data, size_t size) override
    {
        if (!buffered()) {
            if (!waitForData())
                return -1;
            // Large reads (bodies) go straight to the caller.
            if (size >= sizeof m_buffer)
                return receive(data, size);
            const ssize_t received = receive(m_buffer, sizeof m_buffer);
            if (received <= 0)
                return received;
            m_begin = 0;
            m_end = std::size_t(received);
        }
        const std::size_t taken = std::min(size, m_end - m_begin);
        std::memcpy(data, m_buffer + m_begin, taken);
        m_begin += taken;
        return ssize_t(taken);
    }

    ssize_t write(const char *data, size_t size) override
    {
        if (!is_writable())
            return -1;
        ssize_t sent;
        do
            sent = ::send(m_socket, data, size, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent > 0)
            m_wroteSinceHead = true;
        return sent;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return m_socket; }

    // Waits for the next request to begin: true when data is there (or the
    // client closed, which the request's first read learns), false after
    // `idle` or once `stopping` says so.
    template <typename Stopping>
    bool waitForRequest(std::chrono::milliseconds idle, Stopping stopping) const
    {
        if (buffered())
            return true;
        const Clock::time_point end = Clock::now() + idle;
        // In slices, so that a stopping server does not wait for idle clients.
        constexpr std::chrono::milliseconds slice(100);
        while (!stopping()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left <= std::chrono::milliseconds::zero())
                return false;
            const int ready = poll(POLLIN, std::min(left, slice));
            if (ready != 0)
                return ready > 0;
        }
        return false;
    }

    // The head of a request is read from now on, until endHead().
    void startHead()
    {
        m_headDeadline = Clock::now() + m_limits.headTimeout;
        m_readingHead = true;
        m_headExpired = false;
        m_wroteSinceHead = false;
    }
    void endHead() { m_readingHead = false; }
    bool readingHead() const { return m_readingHead; }
    // A wait during the head ended at its deadline.
    bool headExpired() const { return m_headExpired; }
    // Something was sent since the head began (an answer, or part of one).
    bool wroteSinceHead() const { return m_wroteSinceHead; }

private:
    bool buffered() const { return m_begin < m_end; }

    // Waits for data to read, at most the I/O timeout and, within a head, until its deadline.
    bool waitForData() const
    {
        std::chrono::milliseconds timeout = std::chrono::seconds(m_limits.ioTimeoutSeconds);
        if (m_readingHead) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_headDeadline - Clock::now());
            if (left <= std::chrono::milliseconds::zero()) {
                m_headExpired = true;
                return false;
            }
            if (left < timeout) {
                const int ready = poll(POLLIN, left);
                m_headExpired = ready == 0;
                return ready > 0;
            }
        }
        return poll(POLLIN, timeout) > 0;
    }

    int poll(short events, std::chrono::milliseconds timeout) const
    {
        pollfd descriptor{m_socket, events, 0};
        // Rounded up: a wait of less than a millisecond must not end at once.
        const int milliseconds = int(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
        int ready;
        do
            ready = ::poll(&descriptor, 1, milliseconds);
        while (ready < 0 && errno == EINTR);
        return ready;
    }

    ssize_t receive(char *data, std::size_t size) const
    {
        ssize_t received;
        do
            received = ::recv(m_socket, data, size, 0);
        while (received < 0 && errno == EINTR);
        return received;
    }

    template <typename Query>
    void address(Query query, std::string &ip, int &port) const
    {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        ip.clear();
        port = 0;
        if (query(m_socket, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
            return;
        char text[INET6_ADDRSTRLEN] = {};
        if (storage.ss_family == AF_INET) {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(&storage);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (storage.ss_family == AF_INET6) {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&storage);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    const socket_t m_socket;
    const HttpLimits &m_limits;
    char m_buffer[16 * 1024];
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    Clock::time_point m_headDeadline;
    bool m_readingHead = false;
    mutable bool m_headExpired = false;
    bool m_wroteSinceHead = false;
};

// The connection being served on this thread (for the error handler, which the
// library calls on it).
thread_local ConnectionStream *t_connection = nullptr;

// The library with our loop over a connection's requests (see ConnectionStream).
class ConnectionServer : public httplib::Server
{
public:
    explicit ConnectionServer(const HttpLimits &limits) : m_limits(limits)
    {
        // The library's own answer to a head it could not read (a malformed
        // line, a target too long, the head's deadline) ends the connection:
        // where the next request would begin is unknown. Marking the request
        // lets the library say so in its answer.
        set_error_handler(HandlerWithResponse([](const httplib::Request &request, httplib::Response &response) {
            if (t_connection && t_connection->readingHead()) {
                if (t_connection->headExpired())
                    response.status = 408;
                const_cast<httplib::Request &>(request).set_header("Connection", "close");
            }
            return HandlerResponse::Unhandled;
        }));
    }

private:
    bool process_and_close_socket(socket_t socket) override
    {
        bool ok = false;
        {
            ConnectionStream stream(socket, m_limits);
            t_connection = &stream;
            const auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
            for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
                if (!stream.waitForRequest(std::chrono::seconds(m_limits.idleTimeoutSeconds), stopping))
                    break;
                stream.startHead();
                bool closed = false;
                ok = process_request(stream, left == 1, closed, [&stream](httplib::Request &) { stream.endHead(); });
                if (stream.readingHead()) {
                    // A request line that did not come in time gets its answer here.
                    if (stream.headExpired() && !stream.wroteSinceHead())
                        stream.write(kRequestTimeout, sizeof kRequestTimeout - 1);
                    break;
                }
                if (!ok || closed)
                    break;
            }
            t_connection = nullptr;
        }
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
        return ok;
    }

    static constexpr char kRequestTimeout[] =
        "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const HttpLimits &m_limits;
};

} // namespace

// The places for connections: one thread each. Handing over a new connection
// waits while all are taken, so past the limit connections wait to be served.
class HttpServer::Slots : public httplib::TaskQueue
{
public:
    Slots(HttpServer &server, int count) : m_server(server), m_count(std::size_t(std::max(1, count)))
    {
        for (std::size_t i = 0; i < m_count; ++i)
            m_threads.emplace_back([this] { run(); });
    }

    void enqueue(std::function<void()> connection) override
    {
        std::unique_lock lock(m_mutex);
        ++m_server.m_waiting;
        m_changed.wait(lock, [this] { return m_busy + m_waiting.size() < m_count || m_stopping; });
        --m_server.m_waiting;
        m_waiting.push_back(std::move(connection));
        m_changed.notify_all();
    }

    void shutdown() override
    {
        {
            const std::lock_guard lock(m_server.m_placesMutex);
            m_server.m_places = nullptr;
        }
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_shutDown = true;
        }
        m_changed.notify_all();
        for (std::thread &thread : m_threads)
            thread.join();
    }

    // Lets a waiting hand-over through, so that the accepting loop can stop.
    void stopWaiting()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
    }

private:
    void run()
    {
        for (;;) {
            std::function<void()> connection;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return !m_waiting.empty() || m_shutDown; });
                if (m_waiting.empty())
                    return;
                connection = std::move(m_waiting.front());
                m_waiting.pop_front();
                ++m_busy;
            }
            m_server.serveConnection(connection);
            {
                const std::lock_guard lock(m_mutex);
                --m_busy;
            }
            m_changed.notify_all();
        }
    }

    HttpServer &m_server;
    const std::size_t m_count;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_waiting;
    std::size_t m_busy = 0;
    bool m_stopping = false;
    bool m_shutDown = false;
};

HttpServer::HttpServer(Dispatcher dispatcher, HttpLimits limits, LogSink log)
    : m_dispatcher(std::move(dispatcher)),
      m_limits(limits),
      m_log(log ? std::move(log) : LogSink(writeToStandardError)),
      m_server(std::make_unique<ConnectionServer>(m_limits))
{
    httplib::Server &server = *m_server;
    server.new_task_queue = [this] {
        auto *places = new Slots(*this, m_limits.maxConnections);
        const std::lock_guard lock(m_placesMutex);
        m_places = places;
        if (m_stopping)
            places->stopWaiting();
        return places;
    };
    server.set_keep_alive_max_count(kRequestsPerConnection);
    server.set_keep_alive_timeout(m_limits.idleTimeoutSeconds);
    server.set_read_timeout(m_limits.ioTimeoutSeconds);
    server.set_write_timeout(m_limits.ioTimeoutSeconds);
    server.set_payload_max_length(m_limits.bodyLimit);
    // Heads and bodies are separate writes: do not let the second wait for an ACK.
    server.set_tcp_nodelay(true);
    server.set_pre_routing_handler(
        [limit = m_limits.bodyLimit](const httplib::Request &request, httplib::Response &response) {
            return prepare(request, response, limit);
        });
    server.set_exception_handler([](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
        response.status = 500;
        response.headers.clear();
        response.body.clear();
    });

    const auto withBody = [this](const httplib::Request &request, httplib::Response &response,
                                 const httplib::ContentReader &reader) {
        QByteArray body;
        const std::size_t length = std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10);
        if (length > 0 && length <= m_limits.bodyLimit)
            body.reserve(qsizetype(length));
        bool tooLarge = false;
        const bool read = reader([&](const char *data, std::size_t size) {
            // The library checks a stated length, not the sum of chunks.
            tooLarge = std::size_t(body.size()) + size > m_limits.bodyLimit;
            if (!tooLarge)
                body.append(data, qsizetype(size));
            return !tooLarge;
        });
        if (!read) {
            // Too large, or broken off.
            refuse(response, tooLarge || response.status == 413 ? 413 : 400);
            return;
        }
        handle(request, std::move(body), response);
    };
    const auto withoutBody = [this](const httplib::Request &request, httplib::Response &response) {
        handle(request, QByteArray::fromStdString(request.body), response);
    };
    // Any path: "[\s\S]" also takes the line breaks that a decoded path may hold.
    const std::string anyPath = "[\\s\\S]*";
    server.Get(anyPath, withoutBody);
    server.Options(anyPath, withoutBody);
    server.Post(anyPath, withBody);
    server.Put(anyPath, withBody);
    server.Patch(anyPath, withBody);
    server.Delete(anyPath, withBody);
    server.Delete(anyPath, withoutBody);
}

HttpServer::~HttpServer()
{
    stop();
}

int HttpServer::bind(const std::string &host, int port)
{
    if (port == 0)
        return m_server->bind_to_any_port(host);
    return m_server->bind_to_port(host, port) ? port : -1;
}

bool HttpServer::serve()
{
    return m_server->listen_after_bind();
}

void HttpServer::stop()
{
    {
        const std::lock_guard lock(m_placesMutex);
        m_stopping = true;
        if (m_places)
            m_places->stopWaiting();
    }
    m_server->stop();
}

void HttpServer::serveConnection(const std::function<void()> &connection)
{
    const int active = ++m_active;
    int peak = m_peak.load();
    while (active > peak && !m_peak.compare_exchange_weak(peak, active)) {
    }
    connection();
    --m_active;
}

QByteArray HttpServer::logLine(const HttpRequest &request, const HttpReply &reply)
{
    const QByteArray raw = request.method + ' ' + request.path.toUtf8() + ' ' + QByteArray::number(reply.status)
        + (reply.errorCode.isEmpty() ? QByteArray() : ' ' + reply.errorCode);
    // Control characters (a %0A in the path comes here as a line break) are
    // written escaped, so a request cannot add or change lines of the log.
    QByteArray line;
    line.reserve(raw.size());
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            line += "\\x";
            line += hex[byte >> 4];
            line += hex[byte & 0xf];
        } else {
            line += c;
        }
    }
    return line;
}

void HttpServer::handle(const httplib::Request &source, QByteArray body, httplib::Response &response)
{
    QByteArray errorCode;
    std::optional<HttpRequest> parsed = toRequest(source, std::move(body), response, &errorCode);
    if (!parsed) {
        if (!errorCode.isEmpty()) {
            HttpRequest named;
            named.method = QByteArray::fromStdString(source.method);
            named.path = QUrl::fromEncoded(QByteArray::fromStdString(source.target)).path();
            HttpReply refused = HttpReply::empty(response.status);
            refused.errorCode = errorCode;
            m_log(logLine(named, refused) + '\n');
        }
        return;
    }

    // A HEAD is answered whole (its length included), like everything but a read
    // that streams.
    if (parsed->method != "GET") {
        const HttpReply reply = m_dispatcher(*parsed, nullptr);
        m_log(logLine(*parsed, reply) + '\n');
        setWhole(response, reply);
        return;
    }

    auto request = std::make_shared<HttpRequest>(std::move(*parsed));
    auto stream = std::make_shared<StreamedReply>(m_limits.writeAhead);
    stream->maker = std::thread([this, request, stream] {
        HttpReply reply = m_dispatcher(*request, stream.get());
        m_log(logLine(*request, reply) + '\n');
        stream->finish(std::move(reply));
    });
    if (!stream->waitForStart()) {
        stream->maker.join();
        setWhole(response, stream->result());
        return;
    }

    response.status = stream->status();
    setHeaders(response, stream->headers(), true);
    const std::string type = contentType(stream->headers()).toStdString();
    const auto provider = [stream](std::size_t, httplib::DataSink &sink) { return stream->pull(sink); };
    // Whatever becomes of the connection, the maker is told and waited for
    // before the request ends.
    const auto release = [stream](bool) {
        stream->close();
        if (stream->maker.joinable())
            stream->maker.join();
    };
    // An HTTP/1.0 client cannot read chunks: its body ends when the connection does.
    if (source.version == "HTTP/1.0")
        response.set_content_provider(type, provider, release);
    else
        response.set_chunked_content_provider(type, provider, release);
}
