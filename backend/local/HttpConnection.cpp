/*
 * Serves one client socket with blocking Qt calls. serve reads a request, dispatches it, logs it
 * and writes the reply, looping until the client closes, a write fails or keep-alive is off.
 * m_buffer keeps any bytes read past one request, so pipelined requests are parsed from it in
 * turn. Whole replies go out through sendWhole. A streamed reply is sent by start and write
 * through the pointer passed to dispatch (null for HEAD): chunked for HTTP/1.1, ended by closing
 * for HTTP/1.0. m_broken marks the first failed write or timeout, after which every send fails.
 */
#include "HttpConnection.h"

#include "LocalBackendServer.h"

#include <QUrl>
#include <cstdio>

namespace {

constexpr int kIdleTimeoutMs = 5 * 60 * 1000; // between requests
constexpr int kIoTimeoutMs = 60 * 1000;       // within a request or a reply
constexpr qsizetype kHeaderLimit = 64 * 1024;
// The same cap applies to a Content-Length and to the running total of a chunked body.
constexpr qsizetype kBodyLimit = qsizetype(512) * 1024 * 1024;
// A streamed body waits for the client once this much is unsent.
constexpr qint64 kWriteAhead = 4 * 1024 * 1024;

const char *reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        // An unlisted status still gets a well-formed status line.
        return "Status";
    }
}

// One line per request on standard error: method, path, status and error code.
// Never the query, a header or a body: they carry values, tokens and passwords.
void logRequest(const HttpRequest &request, const HttpReply &reply)
{
    // request.path excludes the query, so a line reads like "POST /auth/v1/token 400
    // invalid_credentials".
    const QByteArray line = request.method + ' ' + request.path.toUtf8() + ' ' + QByteArray::number(reply.status)
        + (reply.errorCode.isEmpty() ? QByteArray() : ' ' + reply.errorCode) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        // char is signed here, so bytes of 128 and above are negative and already fail c <= ' '.
        if (c <= ' ' || c >= 127 || QByteArrayView("()<>@,;:\\\"/[]?={}").contains(c))
            return false;
    }
    return true;
}

std::optional<qsizetype> parseDecimal(QByteArrayView text)
{
    // At most 15 digits keeps the largest value, 999999999999999, far inside qsizetype; a sign, a
    // space or a hex digit is refused.
    if (text.isEmpty() || text.size() > 15)
        return std::nullopt;
    qsizetype value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool hasToken(const QByteArray &headerValue, QByteArrayView token)
{
    // Matches one element of a comma list regardless of case: "Keep-Alive, Upgrade" contains
    // "keep-alive".
    for (const QByteArray &part : headerValue.split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

HttpConnection::HttpConnection(qintptr socketDescriptor, LocalBackendServer &server) : m_server(server)
{
    m_socket.setSocketDescriptor(socketDescriptor);
}

void HttpConnection::serve()
{
    while (m_socket.state() == QAbstractSocket::ConnectedState) {
        HttpRequest request;
        switch (readRequest(request)) {
        case Read::Closed:
            return;
        case Read::BadRequest:
            return refuse(400);
        case Read::TooLarge:
            return refuse(413);
        case Read::HeadersTooLarge:
            return refuse(431);
        case Read::NotImplemented:
            return refuse(501);
        case Read::Request:
            break;
        }

        // For HEAD, dispatch gets no connection to stream to, and sendWhole sends the head with
        // the full Content-Length but no body.
        m_headOnly = request.method == "HEAD";
        m_broken = false;
        const HttpReply reply = m_server.dispatch(request, m_headOnly ? nullptr : this);
        logRequest(request, reply);
        if (reply.streamed) {
            // Aborting instead of closing cleanly keeps a cut-off streamed body from looking
            // finished.
            if (reply.aborted || m_broken) {
                m_socket.abort();
                return;
            }
            if (m_chunked)
                send("0\r\n\r\n");
            // A non-chunked stream can only end by closing, so the loop stops even when keep-alive
            // was asked for.
            if (!drain(0) || !m_keepAlive || !m_chunked)
                break;
        } else {
            sendWhole(reply, !m_headOnly);
            if (!drain(0) || !m_keepAlive)
                break;
        }
    }
    if (m_socket.state() == QAbstractSocket::ConnectedState) {
        m_socket.disconnectFromHost();
        // The close waits at most one second for the peer.
        if (m_socket.state() != QAbstractSocket::UnconnectedState)
            m_socket.waitForDisconnected(1000);
    }
}

bool HttpConnection::fill(int timeoutMs)
{
    // Reads only after data is ready, so a timeout or a closed peer returns false with the buffer
    // unchanged.
    if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(timeoutMs))
        return false;
    m_buffer.append(m_socket.readAll());
    return true;
}

HttpConnection::Read HttpConnection::readRequest(HttpRequest &request)
{
    // Empty lines before a request are allowed and skipped.
    qsizetype headerEnd = -1;
    for (;;) {
        while (m_buffer.startsWith("\r\n"))
            m_buffer.remove(0, 2);
        headerEnd = m_buffer.indexOf("\r\n\r\n");
        if (headerEnd >= 0)
            break;
        if (m_buffer.size() > kHeaderLimit)
            return Read::HeadersTooLarge;
        // The long idle timeout applies only while nothing of the next request has arrived.
        if (!fill(m_buffer.isEmpty() ? kIdleTimeoutMs : kIoTimeoutMs))
            return Read::Closed;
    }
    // One read can bring the whole head at once, so a terminator found past the limit is refused
    // as well.
    if (headerEnd > kHeaderLimit)
        return Read::HeadersTooLarge;

    const QList<QByteArray> lines = m_buffer.left(headerEnd).split('\n');
    m_buffer.remove(0, headerEnd + 4);

    // Splitting on single spaces means a double space or a missing part fails the count of three.
    // A target that does not start with '/', such as "*" or a full URL, is refused.
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || !requestLine[1].startsWith('/'))
        return Read::BadRequest;
    const QByteArray &version = requestLine[2];
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return Read::BadRequest;
    m_http10 = version == "HTTP/1.0";

    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Lines were split on '\n' alone, so a trailing '\r' is removed here; header names are
        // lower-cased for header().
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return Read::BadRequest;
        request.headers.insert(line.left(colon).toLower(), line.mid(colon + 1).trimmed());
    }

    const QUrl url = QUrl::fromEncoded(requestLine[1]);
    if (!url.isValid())
        return Read::BadRequest;
    request.method = requestLine[0].toUpper();
    request.path = url.path();
    request.rawQuery = url.query(QUrl::FullyEncoded).toUtf8();

    const QByteArray connection = request.header("connection");
    // HTTP/1.0 keeps the connection only when asked; HTTP/1.1 keeps it unless asked to close.
    m_keepAlive = m_http10 ? hasToken(connection, "keep-alive") : !hasToken(connection, "close");

    const QByteArray transferEncoding = request.header("transfer-encoding");
    const QByteArray contentLength = request.header("content-length");
    // Both framing headers together are refused. Only a bare "chunked" is read, so "gzip, chunked"
    // gets 501.
    if (!transferEncoding.isEmpty()) {
        if (!contentLength.isEmpty())
            return Read::BadRequest;
        if (transferEncoding.trimmed().compare("chunked", Qt::CaseInsensitive) != 0)
            return Read::NotImplemented;
        return readChunkedBody(request);
    }
    if (contentLength.isEmpty())
        return Read::Request;
    const std::optional<qsizetype> length = parseDecimal(contentLength);
    if (!length)
        return Read::BadRequest;
    if (*length > kBodyLimit)
        return Read::TooLarge;
    return readBody(request, *length);
}

HttpConnection::Read HttpConnection::readBody(HttpRequest &request, qsizetype length)
{
    // 100 Continue is sent only when the body is not yet fully buffered.
    if (length > m_buffer.size() && hasToken(request.header("expect"), "100-continue")
        && !send("HTTP/1.1 100 Continue\r\n\r\n"))
        return Read::Closed;
    while (m_buffer.size() < length) {
        if (!fill(kIoTimeoutMs))
            return Read::Closed;
    }
    // When the buffer holds exactly the body, it is moved instead of copied.
    if (m_buffer.size() == length) {
        request.body = std::move(m_buffer);
        m_buffer = QByteArray();
    } else {
        request.body = m_buffer.left(length);
        m_buffer.remove(0, length);
    }
    return Read::Request;
}

HttpConnection::Read HttpConnection::readChunkedBody(HttpRequest &request)
{
    if (hasToken(request.header("expect"), "100-continue") && m_buffer.isEmpty()
        && !send("HTTP/1.1 100 Continue\r\n\r\n"))
        return Read::Closed;
    auto line = [this](QByteArray *out) -> Read {
        qsizetype end;
        // A chunk line longer than 64 KiB without CRLF is refused rather than buffered on.
        while ((end = m_buffer.indexOf("\r\n")) < 0) {
            if (m_buffer.size() > kHeaderLimit)
                return Read::BadRequest;
            if (!fill(kIoTimeoutMs))
                return Read::Closed;
        }
        *out = m_buffer.left(end);
        m_buffer.remove(0, end + 2);
        return Read::Request;
    };
    for (;;) {
        QByteArray sizeLine;
        if (const Read result = line(&sizeLine); result != Read::Request)
            return result;
        const qsizetype extension = sizeLine.indexOf(';');
        // Extensions after ';' are ignored and the size is hex: "1a;x=y" means 26 bytes.
        const QByteArray sizeText = (extension < 0 ? sizeLine : sizeLine.left(extension)).trimmed();
        bool ok = false;
        const qlonglong size = sizeText.size() <= 12 ? sizeText.toLongLong(&ok, 16) : 0;
        if (!ok || size < 0)
            return Read::BadRequest;
        if (size == 0)
            break;
        // The limit counts the whole body so far, so many small chunks cannot pass it either.
        if (request.body.size() + size > kBodyLimit)
            return Read::TooLarge;
        while (m_buffer.size() < size + 2) {
            if (!fill(kIoTimeoutMs))
                return Read::Closed;
        }
        // The two bytes right after the chunk data must be CRLF, otherwise the framing is wrong.
        if (QByteArrayView(m_buffer).sliced(size, 2) != "\r\n")
            return Read::BadRequest;
        request.body.append(QByteArrayView(m_buffer).first(size));
        m_buffer.remove(0, size + 2);
    }
    // Trailer fields are read and dropped.
    for (;;) {
        QByteArray trailer;
        if (const Read result = line(&trailer); result != Read::Request)
            return result;
        if (trailer.isEmpty())
            return Read::Request;
    }
}

bool HttpConnection::send(QByteArrayView bytes)
{
    if (m_broken)
        return false;
    // A short or failed write marks the connection broken for the rest of the request.
    if (m_socket.write(bytes.data(), bytes.size()) != bytes.size())
        m_broken = true;
    return !m_broken;
}

bool HttpConnection::drain(qint64 keepAtMost)
{
    // drain(0) waits until everything is sent; a larger keepAtMost lets that many bytes stay
    // queued. A timeout marks the connection broken.
    while (!m_broken && m_socket.bytesToWrite() > keepAtMost) {
        if (!m_socket.waitForBytesWritten(kIoTimeoutMs))
            m_broken = true;
    }
    return !m_broken;
}

QByteArray HttpConnection::statusHead(int status, const QList<QPair<QByteArray, QByteArray>> &headers) const
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    if (!m_keepAlive)
        head += "Connection: close\r\n";
    else if (m_http10)
        head += "Connection: keep-alive\r\n";
    return head;
}

void HttpConnection::sendWhole(const HttpReply &reply, bool withBody)
{
    QByteArray head = statusHead(reply.status, reply.headers);
    head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
    // Small answers go out in one write; a large body is not copied behind the head.
    if (withBody && reply.body.size() < 64 * 1024) {
        send(head + reply.body);
    } else {
        send(head);
        if (withBody)
            send(reply.body);
    }
}

void HttpConnection::refuse(int status)
{
    // Turning keep-alive off first makes the head carry Connection: close; the body is empty with
    // Content-Length 0.
    m_keepAlive = false;
    HttpReply reply = HttpReply::empty(status);
    sendWhole(reply, true);
    drain(0);
    m_socket.disconnectFromHost();
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        m_socket.waitForDisconnected(1000);
}

bool HttpConnection::start(int status, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    // An HTTP/1.0 client cannot read chunks: its body ends when the connection does.
    m_chunked = !m_http10;
    if (!m_chunked)
        m_keepAlive = false;
    QByteArray head = statusHead(status, headers);
    if (m_chunked)
        head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    return send(head);
}

bool HttpConnection::write(QByteArrayView piece)
{
    // An empty piece is skipped, because a zero-size chunk would end the body.
    if (piece.isEmpty())
        return !m_broken;
    // The size goes out in hex: a 300-byte piece is framed as "12c\r\n", the data and "\r\n".
    if (m_chunked && !send(QByteArray::number(piece.size(), 16) + "\r\n"))
        return false;
    if (!send(piece) || (m_chunked && !send("\r\n")))
        return false;
    // Blocks once more than kWriteAhead bytes wait to be sent, so a slow client bounds the memory
    // used.
    return drain(kWriteAhead);
}
