/*
 * Talks to the backend's auth endpoints over BackendHttp. Each sign-up, sign-in and refresh builds
 * a JSON request and a query and hands them to post. post sends them and throws the error
 * BackendErrors makes from any status outside 200–299. Otherwise it returns the body as a JSON
 * object, which callers turn into an AuthSession or a user, with `now` passed on to
 * AuthSession::fromAnswer. logout alone skips post and reports the bare status.
 */
#include "AuthClient.h"

#include "BackendErrors.h"
#include "BackendHttp.h"
#include "DepthLimitedJson.h"
#include "QueryEncoding.h"
#include "RecordCoding.h"

#include <QJsonDocument>

AuthClient::AuthClient(BackendHttp &http) : m_http(http)
{
}

QCoro::Task<QJsonObject> AuthClient::post(QString path, QList<QPair<QString, QString>> query, QByteArray bearer,
                                          QJsonObject body)
{
    // The query pairs are added to the endpoint built from the path, so "/auth/v1/token" with
    // grant_type=password becomes that endpoint with the query attached.
    const QUrl url = QueryEncoding::withQuery(m_http.configuration().endpoint(path), query);
    const BackendHttp::Headers headers{{QByteArray("Accept"), QByteArray("application/json")},
                                       {QByteArray("X-Supabase-Api-Version"), QByteArray("2024-01-01")}};
    const QByteArray method("POST");
    const std::optional<QByteArray> payload(QJsonDocument(body).toJson(QJsonDocument::Compact));
    const HttpAnswer answer = co_await m_http.send(method, url, bearer, headers, payload);
    // 200, 201 and 204 pass on; 199, 300 and 401 throw.
    if (answer.status < 200 || answer.status >= 300)
        throw BackendErrors::fromAuthAnswer(answer.status, answer.body);
    // A body that is not valid JSON, nests too deep or is an array becomes a null document here,
    // so each of these ends in the single "not an object" failure below.
    const QJsonDocument document = DepthLimitedJson::parse(answer.body).value_or(QJsonDocument());
    if (!document.isObject())
        RecordCoding::fail(QStringLiteral("the auth answer is not an object"));
    co_return document.object();
}

QCoro::Task<AuthClient::SignUpAnswer> AuthClient::signUp(QString email, QString password, QDateTime now)
{
    const QJsonObject request{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
    const QList<QPair<QString, QString>> query;
    const QJsonObject answer = co_await post(QStringLiteral("/auth/v1/signup"), query, QByteArray(), request);
    SignUpAnswer result;
    // A sign-up answer either carries a session, whose user is copied out, or holds only the user
    // while confirmation is pending, leaving `session` empty.
    if (AuthSession::isSessionAnswer(answer)) {
        result.session = AuthSession::fromAnswer(answer, now);
        result.user = result.session->user;
    } else {
        // Confirmation pending: the whole body is the (unconfirmed) user.
        result.user = authUserFromJson(answer);
    }
    co_return result;
}

QCoro::Task<AuthSession> AuthClient::signIn(QString email, QString password, QDateTime now)
{
    const QJsonObject request{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
    // The same token endpoint serves sign-in and refresh; only grant_type tells them apart.
    const QList<QPair<QString, QString>> query{{QStringLiteral("grant_type"), QStringLiteral("password")}};
    const QJsonObject answer = co_await post(QStringLiteral("/auth/v1/token"), query, QByteArray(), request);
    co_return AuthSession::fromAnswer(answer, now);
}

QCoro::Task<AuthSession> AuthClient::signUpAnonymously(QDateTime now)
{
    const QJsonObject request{{QStringLiteral("data"), QJsonObject()}};
    const QList<QPair<QString, QString>> query;
    const QJsonObject answer = co_await post(QStringLiteral("/auth/v1/signup"), query, QByteArray(), request);
    // Unlike signUp, an anonymous sign-up without a session is a failure, not a pending user.
    if (!AuthSession::isSessionAnswer(answer))
        RecordCoding::fail(QStringLiteral("the anonymous sign-up holds no session"));
    co_return AuthSession::fromAnswer(answer, now);
}

QCoro::Task<AuthSession> AuthClient::refresh(QByteArray refreshToken, QDateTime now)
{
    const QJsonObject request{{QStringLiteral("refresh_token"), QString::fromLatin1(refreshToken)}};
    const QList<QPair<QString, QString>> query{{QStringLiteral("grant_type"), QStringLiteral("refresh_token")}};
    const QJsonObject answer = co_await post(QStringLiteral("/auth/v1/token"), query, QByteArray(), request);
    co_return AuthSession::fromAnswer(answer, now);
}

QCoro::Task<int> AuthClient::logout(QByteArray accessToken)
{
    const QUrl url = QueryEncoding::withQuery(m_http.configuration().endpoint(QStringLiteral("/auth/v1/logout")),
                                              {{QStringLiteral("scope"), QStringLiteral("global")}});
    const BackendHttp::Headers headers{{QByteArray("X-Supabase-Api-Version"), QByteArray("2024-01-01")}};
    const QByteArray method("POST");
    // No body is sent here, unlike post's compact JSON.
    const std::optional<QByteArray> payload;
    const HttpAnswer answer = co_await m_http.send(method, url, accessToken, headers, payload);
    // The status is returned unchecked: a 4xx or 5xx does not throw, and the caller decides what
    // it means.
    co_return answer.status;
}
