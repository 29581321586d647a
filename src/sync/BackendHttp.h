#pragma once

#include "BackendConfiguration.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;

// One HTTP exchange with the backend.
struct HttpAnswer
{
    int status = 0;
    QByteArray body;
};

// Sends requests to the configured backend: the apikey header on every request,
// a 30 s transfer timeout, no redirects followed (a 3xx is an error), TLS errors
// never ignored, and answers above a size limit refused. A request that got no
// HTTP answer throws SupabaseError(network) with our own text; any HTTP status is
// returned to the caller to interpret. Nothing here logs.
class BackendHttp
{
public:
    static constexpr int transferTimeoutMs = 30000;
    static constexpr qint64 defaultAnswerLimit = qint64(512) * 1024 * 1024;
    // How much of an answer the network thread reads ahead of the main thread.
    static constexpr qint64 readAheadBytes = 512 * 1024;
    // Spare bytes kept after an answer's end, for parsers that read past it.
    static constexpr qsizetype answerPadding = 64;

    using Headers = QList<QPair<QByteArray, QByteArray>>;

    BackendHttp(BackendConfiguration configuration, QNetworkAccessManager *network);

    const BackendConfiguration &configuration() const { return m_configuration; }

    // bearer: the user's access token, or empty for the anon key.
    QCoro::Task<HttpAnswer> send(QByteArray method, QUrl url, QByteArray bearer, Headers headers,
                                 std::optional<QByteArray> body);

    qint64 answerLimit = defaultAnswerLimit;

private:
    BackendConfiguration m_configuration;
    QNetworkAccessManager *m_network;
};
