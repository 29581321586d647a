#include "BackendHttp.h"

#include "SupabaseError.h"

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QCoroNetworkReply>

#include <memory>

BackendHttp::BackendHttp(BackendConfiguration configuration, QNetworkAccessManager *network)
    : m_configuration(std::move(configuration))
    , m_network(network)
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
    request.setRawHeader("Authorization",
                         "Bearer " + (bearer.isEmpty() ? m_configuration.anonKey() : bearer));
    for (const auto &header : headers)
        request.setRawHeader(header.first, header.second);
    if (body)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    QNetworkReply *reply = body ? m_network->sendCustomRequest(request, method, *body)
                                : m_network->sendCustomRequest(request, method);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owner(reply, [](QNetworkReply *r) { r->deleteLater(); });

    // The answer is taken in pieces as it arrives, so the main thread never copies
    // a large answer in one go, and refused as soon as it passes the limit.
    auto received = std::make_shared<QByteArray>();
    auto tooLarge = std::make_shared<bool>(false);
    const qint64 limit = answerLimit;
    auto take = [reply, received, tooLarge, limit] {
        if (*tooLarge)
            return;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit) {
            *tooLarge = true;
            reply->abort();
            return;
        }
        if (received->isEmpty() && length.isValid() && received->capacity() < length.toLongLong())
            received->reserve(length.toLongLong());
        const qint64 available = reply->bytesAvailable();
        if (received->size() + available > limit) {
            *tooLarge = true;
            reply->abort();
            return;
        }
        received->append(reply->readAll());
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take);

    if (!reply->isFinished())
        co_await qCoro(reply).waitForFinished(std::chrono::milliseconds(-1));

    if (*tooLarge)
        throw SupabaseError(SupabaseError::Case::invalidResponse,
                            QStringLiteral("The sharing service's answer is too large."));
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Connection and proxy failures (codes below 200) leave no complete answer, even
    // when the headers had already arrived.
    const QNetworkReply::NetworkError error = reply->error();
    if (!statusAttribute.isValid() || statusAttribute.toInt() == 0
        || (error != QNetworkReply::NoError && int(error) < 200))
        throw SupabaseError(SupabaseError::Case::network, networkFailureText(error));
    const int status = statusAttribute.toInt();
    if (status >= 300 && status < 400)
        throw SupabaseError(SupabaseError::Case::network,
                            networkFailureText(QNetworkReply::InsecureRedirectError), status);
    take();
    if (*tooLarge)
        throw SupabaseError(SupabaseError::Case::invalidResponse,
                            QStringLiteral("The sharing service's answer is too large."));
    co_return HttpAnswer{status, std::move(*received)};
}
