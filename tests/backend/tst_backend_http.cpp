// The local backend's HTTP layer on its own: a server in this process with a
// dispatcher of the test's, spoken to over raw sockets so that every byte of a
// request is the test's choice. Needs no database.

#include "HttpServer.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Response
{
    int status = 0;
    QHash<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
};

// Reads one answer (Content-Length, chunked, or until the connection ends), given
// up at the deadline. Bytes past the answer stay in the socket only while they
// have not yet been read from it: read pipelined answers with one buffer.
Response readResponse(QTcpSocket &socket, QByteArray &data, QDeadlineTimer deadline = QDeadlineTimer(10000))
{
    const auto more = [&] {
        if (socket.bytesAvailable() == 0
            && (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime()))))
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
        data.remove(0, length);
    } else {
        while (more()) {
        }
        response.body = data;
        data.clear();
    }
    return response;
}

Response readResponse(QTcpSocket &socket, QDeadlineTimer deadline = QDeadlineTimer(10000))
{
    QByteArray data;
    return readResponse(socket, data, deadline);
}

QString pathOf(const Response &response)
{
    return QJsonDocument::fromJson(response.body).object().value(QStringLiteral("path")).toString();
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
        seen.insert(QStringLiteral("path"), request.path);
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
    void requestsSentBackToBackAreAnsweredInOrder();
    void slowRequestHeadsAreCutOffWhileOthersAreServed();
    void malformedRequestsAreRefusedAndTheConnectionEnds_data();
    void malformedRequestsAreRefusedAndTheConnectionEnds();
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

void BackendHttpTest::requestsSentBackToBackAreAnsweredInOrder()
{
    TestServer server;
    server.streamPieceSize = 1000;
    const auto socket = server.connect();
    // Four requests in one write: a body, a streamed reply and the last one
    // closing the connection.
    socket->write("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"
                  "POST /second HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\n{\"a\":1}"
                  "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"
                  "DELETE /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // Well before the idle timeout (5 s), which must not be what moves the
    // connection on.
    const QDeadlineTimer deadline(3000);
    QByteArray data;
    const Response first = readResponse(*socket, data, deadline);
    QCOMPARE(first.status, 200);
    QCOMPARE(pathOf(first), QStringLiteral("/first"));
    const Response second = readResponse(*socket, data, deadline);
    QCOMPARE(second.status, 200);
    QCOMPARE(pathOf(second), QStringLiteral("/second"));
    QCOMPARE(QJsonDocument::fromJson(second.body).object().value("body").toString(), QStringLiteral("{\"a\":1}"));
    const Response third = readResponse(*socket, data, deadline);
    QCOMPARE(third.status, 200);
    QCOMPARE(third.body, QByteArray(1000, 'a') + QByteArray(1000, 'b') + QByteArray(1000, 'c'));
    const Response last = readResponse(*socket, data, deadline);
    QCOMPARE(last.status, 200);
    QCOMPARE(pathOf(last), QStringLiteral("/last"));
    QVERIFY(data.isEmpty());
    QVERIFY(socket->state() == QAbstractSocket::UnconnectedState
            || socket->waitForDisconnected(int(deadline.remainingTime())));
    QTRY_COMPARE(server.log(), QByteArray("GET /first 200\nPOST /second 200\nGET /stream 200\nDELETE /last 200\n"));
}

void BackendHttpTest::slowRequestHeadsAreCutOffWhileOthersAreServed()
{
    HttpLimits limits;
    limits.maxConnections = 2;
    limits.headTimeout = 300ms;
    TestServer server(limits);

    // Two clients take both places and send their heads a line at a time, each
    // line far sooner than one read may take (a minute).
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < 2; ++i) {
        slow.push_back(server.connect());
        slow.back()->write("GET /slow HTTP/1.1\r\n");
    }
    QTimer trickle;
    trickle.setInterval(50);
    QObject::connect(&trickle, &QTimer::timeout, [&slow] {
        for (const auto &socket : slow)
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->write("X-Slow: 1\r\n");
    });
    trickle.start();
    QTRY_COMPARE(server.server().activeConnections(), 2);

    // A third stops in the middle of its head; a fourth sends a whole request.
    // Both wait for a place.
    const auto stalled = server.connect();
    stalled->write("GET /stalled HTTP/1.1\r\nHost: h\r\n");
    const auto client = server.connect();
    client->write("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    QObject::connect(client.get(), &QTcpSocket::readyRead, [&] { answer += client->readAll(); });

    // The client is served while the slow ones still trickle (the event loop
    // runs the trickle while QTRY waits), once their heads ran out of time.
    QTRY_VERIFY_WITH_TIMEOUT(answer.startsWith("HTTP/1.1 200 "), 3000);
    for (const auto &socket : slow)
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(stalled->state(), QAbstractSocket::UnconnectedState, 3000);
    const QByteArray refused = stalled->readAll();
    QVERIFY2(refused.startsWith("HTTP/1.1 408 "), refused.constData());
    QVERIFY(refused.contains("Connection: close\r\n"));
    QCOMPARE(server.server().waitingConnections(), 0);
    QVERIFY(!server.log().contains("/slow"));
    QVERIFY(!server.log().contains("/stalled"));
}

void BackendHttpTest::malformedRequestsAreRefusedAndTheConnectionEnds_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    QTest::newRow("no request line") << QByteArray("NOT A REQUEST\r\n\r\n") << 400;
    QTest::newRow("unknown version") << QByteArray("GET /x HTTP/7.1\r\nHost: h\r\n\r\n") << 400;
    QTest::newRow("header too long") << "GET /x HTTP/1.1\r\nX-Long: " + QByteArray(9000, 'a') + "\r\n\r\n" << 400;
    QTest::newRow("target too long") << "GET /" + QByteArray(9000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n" << 414;
}

void BackendHttpTest::malformedRequestsAreRefusedAndTheConnectionEnds()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);

    TestServer server;
    // What follows would be read as a request of its own if the server went on.
    const auto socket = server.connect();
    socket->write(request + "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    // The library's answer, and the end of the connection well before the idle
    // timeout (5 s) would end it.
    const QDeadlineTimer deadline(3000);
    const Response response = readResponse(*socket, deadline);
    QCOMPARE(response.status, status);
    QCOMPARE(response.headers.value("connection"), QByteArray("close"));
    QVERIFY(socket->state() == QAbstractSocket::UnconnectedState
            || socket->waitForDisconnected(int(deadline.remainingTime())));
    QVERIFY(!server.log().contains("/after"));
}

QTEST_GUILESS_MAIN(BackendHttpTest)
#include "tst_backend_http.moc"
