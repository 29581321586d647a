/*
 * Sends one request to the backend and collects its answer as a QCoro coroutine. It fixes the
 * request's headers, timeout, redirect and cache settings, then reads the body in pieces on each
 * readyRead into one growing buffer. That buffer is capped at answerLimit, and the reply is
 * aborted once the cap is passed. When the reply finishes, an oversized answer, a missing HTTP
 * status, a low-level network error or a 3xx each become a SupabaseError. Any other status comes
 * back with the body for the caller to interpret.
 */
#include "BackendHttp.h"

#include "SupabaseError.h"

#include <QBuffer>
#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <algorithm>
#include <memory>

BackendHttp::BackendHttp(BackendConfiguration configuration, QNetworkAccessManager *network)
    : m_configuration(std::move(configuration)), m_network(network)
{
}

namespace {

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
    // reply->abort() also ends a reply with OperationCanceledError; send checks the too-large flag
    // first, so that abort never reaches this text.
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

} // namespace

QCoro::Task<HttpAnswer> BackendHttp::send(QByteArray method, QUrl url, QByteArray bearer, Headers headers,
                                          std::optional<QByteArray> body)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(transferTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("apikey", m_configuration.anonKey());
    // With an empty bearer the anon key goes in both headers, e.g. "Authorization: Bearer "
    // followed by the anon key.
    request.setRawHeader("Authorization", "Bearer " + (bearer.isEmpty() ? m_configuration.anonKey() : bearer));
    // setRawHeader replaces a header of the same name, so a caller's header given here overrides
    // apikey or Authorization.
    for (const auto &header : headers)
        request.setRawHeader(header.first, header.second);
    if (body)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    QNetworkReply *reply =
        body ? m_network->sendCustomRequest(request, method, *body) : m_network->sendCustomRequest(request, method);
    // The reply is released on every way out of the coroutine, throws included; deleteLater leaves
    // the deletion to the event loop.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owner(reply, [](QNetworkReply *r) { r->deleteLater(); });

    // The network thread holds at most this much of the answer ahead of us: a
    // large answer then arrives in small steps, each quick to take, and is not
    // buffered twice.
    reply->setReadBufferSize(readAheadBytes);

    // The answer is read in pieces as it arrives, straight into one buffer sized
    // from Content-Length (plus room for a parser's padding, so that decoding
    // needs no copy), and refused as soon as it passes the limit.
    auto received = std::make_shared<QByteArray>();
    auto tooLarge = std::make_shared<bool>(false);
    const qint64 limit = answerLimit;
    auto take = [reply, received, tooLarge, limit] {
        if (*tooLarge)
            return;
        // A declared Content-Length above the limit is refused before any byte is read, e.g. 600
        // MiB against the default 512 MiB.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit) {
            *tooLarge = true;
            reply->abort();
            return;
        }
        // The exact size is reserved once, on the first call, while nothing has been received yet.
        if (received->isEmpty() && length.isValid() && received->capacity() < length.toLongLong() + answerPadding)
            received->reserve(length.toLongLong() + answerPadding);
        for (qint64 available = reply->bytesAvailable(); available > 0; available = reply->bytesAvailable()) {
            const qsizetype size = received->size();
            if (size + available > limit) {
                *tooLarge = true;
                reply->abort();
                return;
            }
            if (received->capacity() < size + available + answerPadding)
                received->reserve(std::max<qsizetype>(2 * received->capacity(), size + available + answerPadding));
            received->resize(size + available);
            // The buffer is grown first so the read goes straight into it; it is then cut back to
            // what was actually read, and a failed read (-1) counts as 0.
            const qint64 read = reply->read(received->data() + size, available);
            received->resize(size + std::max<qint64>(read, 0));
            if (read <= 0)
                break;
        }
    };
    // The reply is the connection's context, so the connection goes away with the reply.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take);

    if (!reply->isFinished())
        co_await qCoro(reply).waitForFinished(std::chrono::milliseconds(-1));

    // The size is checked before the status, since an aborted reply would otherwise look like a
    // network failure.
    if (*tooLarge)
        throw SupabaseError(SupabaseError::Case::invalidResponse,
                            QStringLiteral("The sharing service's answer is too large."));
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Connection and proxy failures (codes below 200) leave no complete answer, even
    // when the headers had already arrived.
    const QNetworkReply::NetworkError error = reply->error();
    // HTTP errors such as a 404 (ContentNotFoundError, 203) carry a status and pass on to the
    // caller.
    if (!statusAttribute.isValid() || statusAttribute.toInt() == 0
        || (error != QNetworkReply::NoError && int(error) < 200))
        throw SupabaseError(SupabaseError::Case::network, networkFailureText(error));
    const int status = statusAttribute.toInt();
    // The manual redirect policy lets a 3xx arrive as a status; it is rejected here, and the
    // status is kept in the error.
    if (status >= 300 && status < 400)
        throw SupabaseError(SupabaseError::Case::network, networkFailureText(QNetworkReply::InsecureRedirectError),
                            status);
    // Bytes that arrived after the last readyRead are drained here, under the same limit.
    take();
    if (*tooLarge)
        throw SupabaseError(SupabaseError::Case::invalidResponse,
                            QStringLiteral("The sharing service's answer is too large."));
    co_return HttpAnswer{status, std::move(*received)};
}
