/*
 * Wraps blocking HTTP calls to a test backend. Client::send builds the URL from the configured
 * base, a path and a hand-encoded query. It sets apikey and bearer headers, using the anon key as
 * bearer when no token is given, and lets extraHeaders replace defaults by case-insensitive name.
 * It then waits in a local event loop until the reply finishes and copies status, body and headers
 * into a Reply. The auth helpers and the table helpers all go through send with fixed paths and
 * Prefer or Accept headers, while the free helpers make unique emails, upper-case ids, share codes
 * and tokens.
 */
#include "BackendTestClient.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTimer>
#include <QUuid>

namespace BackendTest {

QJsonValue Reply::json() const
{
    // Only an object or array body counts as JSON. An empty or unparsable body, or a bare scalar,
    // yields an undefined value, so object(), array() and code() then return empty results.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isObject())
        return document.object();
    if (document.isArray())
        return document.array();
    return {};
}

QByteArray Reply::header(const QByteArray &name) const
{
    // Headers are scanned in received order and the first case-insensitive match wins. A missing
    // header gives an empty array, which cannot be told apart from a header sent with an empty
    // value.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QByteArray Reply::describe() const
{
    // The body is cut to its first 600 bytes so failure messages stay short, for example "403: "
    // followed by at most 600 bytes of error JSON.
    return QByteArray::number(status) + ": " + body.left(600);
}

QByteArray encodeQuery(const QueryItems &items)
{
    QList<QByteArray> parts;
    // Name and value are encoded separately before = and & are added, so an & or = inside a value
    // is escaped instead of splitting the pair. An empty list gives an empty array.
    for (const auto &[name, value] : items)
        parts.append(QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value));
    return parts.join('&');
}

QString inList(const QStringList &values)
{
    QStringList quoted;
    for (QString value : values) {
        // Backslashes are doubled before quotes are escaped; in the reverse order the backslash
        // added for each quote would be doubled too. For example, the value a"b ends up as "a\"b"
        // inside in.( ).
        value.replace(QLatin1String("\\"), QLatin1String("\\\\"));
        value.replace(QLatin1String("\""), QLatin1String("\\\""));
        quoted.append(QLatin1Char('"') + value + QLatin1Char('"'));
    }
    return QStringLiteral("in.(") + quoted.join(QLatin1Char(',')) + QLatin1Char(')');
}

QString uniqueEmail(const QString &tag)
{
    // Id128 gives 32 hex digits without braces or dashes, so each call makes a fresh address of
    // the form tag.<32 hex>@example.com.
    return tag + QLatin1Char('.') + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral("@example.com");
}

QString newId()
{
    // Ids are upper case here, while the server returns them in lower case, so callers compare
    // them as QUuid or lower-case them for filters.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString randomCode()
{
    static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    QString code;
    for (int i = 0; i < 8; ++i)
        code.append(alphabet[QRandomGenerator::system()->bounded(alphabet.size())]);
    return code;
}

QByteArray mintToken(const QJsonObject &claims, const QByteArray &secret, const QByteArray &alg)
{
    const auto encode = [](const QByteArray &data) {
        // Token segments use URL-safe base64 with the trailing = padding stripped.
        return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    const QByteArray header = encode(R"({"alg":")" + alg + R"(","typ":"JWT"})");
    const QByteArray payload = encode(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    const QByteArray input = header + '.' + payload;
    // Any alg other than exactly "HS256" yields header.payload. with an empty signature segment,
    // and the secret is not used.
    if (alg != "HS256")
        return input + '.';
    // HMAC-SHA256 over the exact header.payload bytes, keyed with secret, becomes the third
    // segment.
    return input + '.' + encode(QMessageAuthenticationCode::hash(input, secret, QCryptographicHash::Sha256));
}

Client::Client(bool confirmServer)
    : m_base(
        QString::fromUtf8(qgetenv(confirmServer ? "PLENWICK_TEST_BACKEND_URL_CONFIRM" : "PLENWICK_TEST_BACKEND_URL"))),
      m_anonKey(qgetenv("PLENWICK_TEST_ANON_KEY")),
      m_manager(std::make_unique<QNetworkAccessManager>())
{
    // Redirects are not followed, so a 3xx status and its Location header reach the test as sent.
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QByteArray Client::jwtSecret()
{
    return qgetenv("PLENWICK_TEST_JWT_SECRET");
}

Reply Client::send(const QByteArray &method, const QString &path, const QueryItems &query, const QByteArray &body,
                   const QString &token, const Headers &extraHeaders)
{
    QUrl url = m_base;
    // The path is appended to any path already in the base URL instead of replacing it.
    url.setPath(url.path() + path);
    if (!query.isEmpty())
        url.setQuery(QString::fromLatin1(encodeQuery(query)), QUrl::StrictMode);

    Headers headers = {{"apikey", m_anonKey},
                       {"Authorization", "Bearer " + (token.isEmpty() ? m_anonKey : token.toUtf8())}};
    // Paths under /auth/ get a version header instead of Accept; every other path asks for JSON.
    if (path.startsWith(QLatin1String("/auth/")))
        headers.emplaceBack("X-Supabase-Api-Version", "2024-01-01");
    else
        headers.emplaceBack("Accept", "application/json");
    if (!body.isEmpty())
        headers.emplaceBack("Content-Type", "application/json");
    for (const auto &[name, value] : extraHeaders) {
        // Every default with the same name is removed first, so an extra header replaces it
        // instead of adding a second copy. For example, select's object Accept replaces the JSON
        // Accept.
        headers.removeIf([&name](const auto &header) { return header.first.compare(name, Qt::CaseInsensitive) == 0; });
        headers.emplaceBack(name, value);
    }

    QNetworkRequest request(url);
    request.setTransferTimeout(30000);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto &[name, value] : headers) {
        // Empty values are skipped. An extra header with an empty value therefore suppresses a
        // default, and an empty anon key drops apikey.
        if (!value.isEmpty())
            request.setRawHeader(name, value);
    }

    // sendCustomRequest lets one code path send GET, POST, PATCH and DELETE, each with an optional
    // body.
    QNetworkReply *reply = m_manager->sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The call blocks here until finished. The 30-second transfer timeout ends a stalled request,
    // which also ends the loop.
    loop.exec();

    Reply result;
    // When there is no HTTP response, for example a refused connection, the attribute is invalid
    // and status stays 0.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.headers = reply->rawHeaderPairs();
    reply->deleteLater();
    return result;
}

Reply Client::signUp(const QString &email, const QString &password)
{
    const QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
    return send("POST", QStringLiteral("/auth/v1/signup"), {}, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

Reply Client::signIn(const QString &email, const QString &password)
{
    const QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
    // The password grant is chosen by a query parameter, and the credentials travel in the JSON
    // body.
    return send("POST", QStringLiteral("/auth/v1/token"), {{QStringLiteral("grant_type"), QStringLiteral("password")}},
                QJsonDocument(body).toJson(QJsonDocument::Compact));
}

Reply Client::refresh(const QString &refreshToken)
{
    const QJsonObject body{{QStringLiteral("refresh_token"), refreshToken}};
    return send("POST", QStringLiteral("/auth/v1/token"),
                {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")}},
                QJsonDocument(body).toJson(QJsonDocument::Compact));
}

Reply Client::logout(const QString &token, const QString &scope)
{
    return send("POST", QStringLiteral("/auth/v1/logout"), {{QStringLiteral("scope"), scope}}, {}, token);
}

Reply Client::user(const QString &token)
{
    return send("GET", QStringLiteral("/auth/v1/user"), {}, {}, token);
}

Account Client::newAccount(const QString &tag)
{
    Account account;
    account.email = uniqueEmail(tag);
    // Twelve hex characters from a fresh UUID give each account its own password.
    account.password = QStringLiteral("pass-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    const Reply reply = signUp(account.email, account.password);
    const QJsonObject session = reply.object();
    account.accessToken = session.value(QStringLiteral("access_token")).toString();
    account.refreshToken = session.value(QStringLiteral("refresh_token")).toString();
    account.userId = session.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString();
    // A non-200 status, or a missing token or user id, records the reason in failure instead of
    // stopping, so callers must check failure, as NEW_ACCOUNT does.
    if (reply.status != 200 || account.accessToken.isEmpty() || account.userId.isEmpty())
        account.failure = "sign-up failed: " + reply.describe();
    return account;
}

Reply Client::select(const QString &table, const QueryItems &filters, const QString &token, bool object)
{
    // select=* always comes first, followed by the caller's filters such as id=eq.<id>.
    QueryItems query{{QStringLiteral("select"), QStringLiteral("*")}};
    query.append(filters);
    Headers headers;
    // The object Accept header asks for a single object instead of an array.
    if (object)
        headers.emplaceBack("Accept", "application/vnd.pgrst.object+json");
    return send("GET", QStringLiteral("/rest/v1/") + table, query, {}, token, headers);
}

Reply Client::insert(const QString &table, const QJsonValue &body, const QString &token, bool object)
{
    // return=representation makes the inserted rows come back in the body.
    Headers headers{{"Prefer", "return=representation"}};
    if (object)
        headers.emplaceBack("Accept", "application/vnd.pgrst.object+json");
    // An array body sends several rows. Any other value is sent as an object, and a value that is
    // not an object becomes {}.
    const QByteArray json = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                           : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    return send("POST", QStringLiteral("/rest/v1/") + table, {{QStringLiteral("select"), QStringLiteral("*")}}, json,
                token, headers);
}

Reply Client::upsert(const QString &table, const QJsonValue &body, const QString &token)
{
    const QByteArray json = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                           : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    return send("POST", QStringLiteral("/rest/v1/") + table, {{QStringLiteral("select"), QStringLiteral("*")}}, json,
                token, {{"Prefer", "resolution=merge-duplicates,return=representation"}});
}

Reply Client::update(const QString &table, const QueryItems &filters, const QJsonObject &body, const QString &token)
{
    // There is no select parameter here; the filters alone choose the rows to patch. Empty filters
    // add no query at all.
    return send("PATCH", QStringLiteral("/rest/v1/") + table, filters,
                QJsonDocument(body).toJson(QJsonDocument::Compact), token, {{"Prefer", "return=representation"}});
}

Reply Client::remove(const QString &table, const QueryItems &filters, const QString &token)
{
    // With return=representation the body lists the deleted rows, so an empty array means nothing
    // matched or nothing was visible.
    return send("DELETE", QStringLiteral("/rest/v1/") + table, filters, {}, token,
                {{"Prefer", "return=representation"}});
}

Reply Client::join(const QJsonValue &code, const QString &token)
{
    const QJsonObject body{{QStringLiteral("code"), code}};
    // The code is wrapped as given, so a test can pass a value that is not a string.
    return send("POST", QStringLiteral("/rest/v1/rpc/join_shared_timeline"), {},
                QJsonDocument(body).toJson(QJsonDocument::Compact), token);
}

} // namespace BackendTest
