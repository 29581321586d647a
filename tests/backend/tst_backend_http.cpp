// The local backend's HTTP layer on its own: a server in this process with a
// dispatcher of the test's, spoken to over raw sockets so that every byte of a
// request is the test's choice. Needs no database.

#include "HttpServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTest>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Response
{
    int status = 0;
    QHash<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
};

// Reads one answer (Content-Length, chunked, or until the connection ends).
Response readResponse(QTcpSocket &socket)
{
    QByteArray data;
    const auto more = [&] {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(10000))
            return false;
        data += socket.readAll();
        return true;
    };
    Response response;
    qsizetype headEnd;
    while ((headEnd = data.indexOf("\r\n\r\n")) < 0) {
        if (!more())
            return response;
    }
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    response.status = lines.first().split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        response.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    data.remove(0, headEnd + 4);
    if (response.headers.value("transfer-encoding") == "chunked") {
        for (;;) {
            qsizetype lineEnd;
            while ((lineEnd = data.indexOf("\r\n")) < 0)
                if (!more())
                    return response;
            const qsizetype size = data.left(lineEnd).toLongLong(nullptr, 16);
            while (data.size() < lineEnd + 2 + size + 2)
                if (!more())
                    return response;
            response.body += data.mid(lineEnd + 2, size);
            data.remove(0, lineEnd + 2 + size + 2);
            if (size == 0)
                break;
        }
    } else if (response.headers.contains("content-length")) {
        const qsizetype length = response.headers.value("content-length").toLongLong();
        while (data.size() < length)
            if (!more())
                return response;
        response.body = data.left(length);
    } else {
        while (more()) {
        }
        response.body = data;
    }
    return response;
}

class TestServer
{
public:
    explicit TestServer(HttpLimits limits = {})
        : m_server(
              [this](const HttpRequest &request, ReplyStream *stream) { return dispatch(request, stream); }, limits,
              [this](QByteArrayView line) {
                  const std::lock_guard lock(m_mutex);
                  m_log += line.toByteArray();
              })
    {
        m_port = m_server.bind("127.0.0.1", 0);
        m_thread = std::thread([this] { m_server.serve(); });
    }
    ~TestServer()
    {
        m_server.stop();
        m_thread.join();
    }

    HttpServer &server() { return m_server; }
    QByteArray log()
    {
        const std::lock_guard lock(m_mutex);
        return m_log;
    }

    std::unique_ptr<QTcpSocket> connect()
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QStringLiteral("127.0.0.1"), quint16(m_port));
        socket->waitForConnected(10000);
        return socket;
    }

    Response exchange(const QByteArray &request)
    {
        const auto socket = connect();
        socket->write(request);
        socket->waitForBytesWritten(10000);
        return readResponse(*socket);
    }

    std::atomic<int> streamPieces = 3;
    qsizetype streamPieceSize = 256 * 1024;

private:
    // /stream sends streamPieces pieces of streamPieceSize bytes ('a', 'b', ...);
    // every other path answers the headers the APIs read, as JSON.
    HttpReply dispatch(const HttpRequest &request, ReplyStream *stream)
    {
        if (request.path == QLatin1String("/stream") && stream) {
            HttpReply reply = HttpReply::json(200, QByteArray());
            reply.streamed = true;
            stream->start(reply.status, reply.headers);
            for (int i = 0; i < streamPieces; ++i) {
                if (!stream->write(QByteArray(streamPieceSize, char('a' + i)))) {
                    reply.aborted = true;
                    reply.errorCode = "client_gone";
                    break;
                }
            }
            return reply;
        }
        QJsonObject seen;
        for (const char *name : {"apikey", "authorization", "accept", "prefer"})
            seen.insert(QString::fromLatin1(name), QString::fromUtf8(request.header(name)));
        seen.insert(QStringLiteral("body"), QString::fromUtf8(request.body));
        return HttpReply::json(200, seen);
    }

    HttpServer m_server;
    int m_port = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    QByteArray m_log;
};

} // namespace

class BackendHttpTest : public QObject
{
    Q_OBJECT

private slots:
    void requestLogEscapesControlCharacters();
    void conflictingHeaderValues_data();
    void conflictingHeaderValues();
    void ambiguousBodiesAreRefusedAndTheConnectionEnds_data();
    void ambiguousBodiesAreRefusedAndTheConnectionEnds();
    void connectionsPastTheLimitWait();
    void streamedReplies_data();
    void streamedReplies();
};

void BackendHttpTest::requestLogEscapesControlCharacters()
{
    TestServer server;
    const Response response = server.exchange("GET /rest/v1/x%0AGET%20/forged%20200%0D%1B%7F HTTP/1.1\r\n"
                                              "Host: h\r\nConnection: close\r\n\r\n");
    QCOMPARE(response.status, 200);
    QTRY_VERIFY(!server.log().isEmpty());
    QCOMPARE(server.log(), QByteArray("GET /rest/v1/x\\x0aGET /forged 200\\x0d\\x1b\\x7f 200\n"));
}

void BackendHttpTest::conflictingHeaderValues_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("seen");

    QTest::newRow("two API keys") << QByteArray("apikey: one\r\napikey: two\r\n") << 400 << QString() << QString();
    QTest::newRow("two bearers") << QByteArray("Authorization: Bearer a\r\nauthorization: Bearer b\r\n") << 400
                                 << QString() << QString();
    QTest::newRow("two media types") << QByteArray("Accept: application/json\r\n"
                                                   "Accept: application/vnd.pgrst.object+json\r\n")
                                     << 400 << QString() << QString();
    QTest::newRow("the same key twice") << QByteArray("apikey: one\r\nAPIKEY:  one\r\n") << 200 << "apikey"
                                        << "one";
    QTest::newRow("preferences are a list")
        << QByteArray("Prefer: return=representation\r\nPrefer: resolution=merge-duplicates\r\n") << 200 << "prefer"
        << "return=representation, resolution=merge-duplicates";
    QTest::newRow("a header nobody reads") << QByteArray("X-Note: a\r\nX-Note: b\r\napikey: k\r\n") << 200
                                           << "apikey" << "k";
}

void BackendHttpTest::conflictingHeaderValues()
{
    QFETCH(QByteArray, headers);
    QFETCH(int, status);
    QFETCH(QString, header);
    QFETCH(QString, seen);

    TestServer server;
    // A body too, which must be read past for the connection to go on.
    const auto socket = server.connect();
    socket->write("POST /x HTTP/1.1\r\nHost: h\r\n" + headers + "Content-Length: 4\r\n\r\n{}  ");
    const Response first = readResponse(*socket);
    QCOMPARE(first.status, status);
    if (status == 200)
        QCOMPARE(QJsonDocument::fromJson(first.body).object().value(header).toString(), seen);
    else
        QTRY_VERIFY(server.log().endsWith("POST /x 400 duplicate_header\n"));

    // Either way the connection is still in step.
    socket->write("GET /x HTTP/1.1\r\nHost: h\r\napikey: k\r\nConnection: close\r\n\r\n");
    const Response second = readResponse(*socket);
    QCOMPARE(second.status, 200);
    QCOMPARE(QJsonDocument::fromJson(second.body).object().value("apikey").toString(), QStringLiteral("k"));
}

void BackendHttpTest::ambiguousBodiesAreRefusedAndTheConnectionEnds_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("status");

    QTest::newRow("two lengths") << QByteArray("Content-Length: 4\r\nContent-Length: 40\r\n") << 400;
    QTest::newRow("length beside chunks") << QByteArray("Content-Length: 4\r\nTransfer-Encoding: chunked\r\n") << 400;
    QTest::newRow("length no number") << QByteArray("Content-Length: 4x\r\n") << 400;
    QTest::newRow("unknown coding") << QByteArray("Transfer-Encoding: gzip\r\n") << 501;
    QTest::newRow("length past the limit") << QByteArray("Content-Length: 1001\r\n") << 413;
    QTest::newRow("chunks past the limit") << QByteArray("Transfer-Encoding: chunked\r\n\r\n3e9\r\n"
                                                         + QByteArray(1001, 'x') + "\r\n0\r\n")
                                           << 413;
}

void BackendHttpTest::ambiguousBodiesAreRefusedAndTheConnectionEnds()
{
    QFETCH(QByteArray, headers);
    QFETCH(int, status);

    HttpLimits limits;
    limits.bodyLimit = 1000;
    TestServer server(limits);
    // What follows the head would be read as a second request if the server
    // went on with the connection.
    const auto socket = server.connect();
    socket->write("POST /x HTTP/1.1\r\nHost: h\r\n" + headers + "\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n");
    QCOMPARE(readResponse(*socket).status, status);
    QVERIFY(socket->state() == QAbstractSocket::UnconnectedState || socket->waitForDisconnected(10000));
    QVERIFY(!server.log().contains("smuggled"));
}

void BackendHttpTest::connectionsPastTheLimitWait()
{
    HttpLimits limits;
    limits.maxConnections = 2;
    TestServer server(limits);

    // Two clients that connect and say nothing take both places.
    const auto first = server.connect();
    const auto second = server.connect();
    QTRY_COMPARE(server.server().activeConnections(), 2);

    const auto third = server.connect();
    third->write("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    third->waitForBytesWritten(10000);
    // The third is taken in but waits for a place...
    QTRY_COMPARE(server.server().waitingConnections(), 1);
    QCOMPARE(server.server().activeConnections(), 2);

    // ...which it gets when one of the others leaves.
    first->disconnectFromHost();
    QCOMPARE(readResponse(*third).status, 200);
    QCOMPARE(server.server().waitingConnections(), 0);
    QCOMPARE(server.server().peakConnections(), 2);
}

void BackendHttpTest::streamedReplies_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("chunked");
    QTest::newRow("HTTP/1.1, chunked") << QByteArray("HTTP/1.1") << true;
    QTest::newRow("HTTP/1.0, to the connection's end") << QByteArray("HTTP/1.0") << false;
}

void BackendHttpTest::streamedReplies()
{
    QFETCH(QByteArray, version);
    QFETCH(bool, chunked);

    HttpLimits limits;
    limits.writeAhead = 64 * 1024; // the maker waits for the connection several times
    TestServer server(limits);
    const Response response = server.exchange("GET /stream " + version + "\r\nHost: h\r\nConnection: close\r\n\r\n");
    QCOMPARE(response.status, 200);
    QCOMPARE(response.headers.value("transfer-encoding") == "chunked", chunked);
    QCOMPARE(response.body.size(), 3 * server.streamPieceSize);
    QCOMPARE(response.body, QByteArray(server.streamPieceSize, 'a') + QByteArray(server.streamPieceSize, 'b')
                                + QByteArray(server.streamPieceSize, 'c'));
    QTRY_COMPARE(server.log(), QByteArray("GET /stream 200\n"));

    // A client that leaves in the middle: the maker learns it and stops.
    server.streamPieces = 64;
    {
        const auto socket = server.connect();
        socket->write("GET /stream " + version + "\r\nHost: h\r\n\r\n");
        QVERIFY(socket->waitForReadyRead(10000));
        socket->abort();
    }
    QTRY_VERIFY(server.log().endsWith("GET /stream 200 client_gone\n"));
}

QTEST_GUILESS_MAIN(BackendHttpTest)
#include "tst_backend_http.moc"
