#pragma once

#include "HttpExchange.h"

#include <QTcpSocket>

class LocalBackendServer;

// One client connection, served on the calling thread with blocking reads and
// writes: HTTP/1.1 requests one after another (keep-alive, Content-Length or
// chunked bodies, Expect: 100-continue), each answered before the next is read.
// A reply that streams is sent with chunked transfer encoding; while the client
// reads slowly, the writer waits instead of piling the body up in memory.
class HttpConnection : public ReplyStream
{
public:
    HttpConnection(qintptr socketDescriptor, LocalBackendServer &server);

    // Returns when the client closes, stays idle too long or sends nonsense.
    void serve();

    bool start(int status, const QList<QPair<QByteArray, QByteArray>> &headers) override;
    bool write(QByteArrayView piece) override;

private:
    enum class Read { Request, Closed, BadRequest, TooLarge, HeadersTooLarge, NotImplemented };
    Read readRequest(HttpRequest &request);
    Read readBody(HttpRequest &request, qsizetype length);
    Read readChunkedBody(HttpRequest &request);
    bool fill(int timeoutMs);
    bool send(QByteArrayView bytes);
    bool drain(qint64 keepAtMost);
    QByteArray statusHead(int status, const QList<QPair<QByteArray, QByteArray>> &headers) const;
    void sendWhole(const HttpReply &reply, bool withBody);
    void refuse(int status);

    LocalBackendServer &m_server;
    QTcpSocket m_socket;
    QByteArray m_buffer; // received, not yet parsed
    bool m_http10 = false;
    bool m_keepAlive = true;
    bool m_chunked = false; // the streamed body in progress is chunked
    bool m_headOnly = false;
    bool m_broken = false; // a write failed: the client is gone
};
