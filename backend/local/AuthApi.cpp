/*
 * Serves the auth endpoints. handle routes a method and path to sign-up, the password or
 * refresh-token grant, logout or user lookup, and adds a version header to every reply. Writing
 * flows open a PgTransaction on the shared connection and run their statements in it. issueSession
 * runs inside that open transaction: it creates or reuses a session row, stores only the SHA-256
 * of a fresh refresh token and signs an access JWT. logout and user first pass requireUser, which
 * checks the JWT and that its session row still exists. Errors are JSON bodies from authError,
 * whose code is also kept in errorCode for the request log.
 */
#include "AuthApi.h"

#include "Jwt.h"
#include "PgConnection.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUuid>

namespace {

// Timestamps of the auth API: UTC, microseconds, Z.
#define AUTH_TIME(column) "to_char(" column " at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')"
// Seven columns in a fixed order that userFromRow reads by index 0 to 6, with timestamps already
// formatted as text by the database; adding or moving a column means changing userFromRow and
// kUserColumnCount too.
constexpr const char kUserColumns[] = "id, email, " AUTH_TIME("email_confirmed_at") ", " AUTH_TIME(
    "confirmation_sent_at") ", " AUTH_TIME("created_at") ", " AUTH_TIME("updated_at") ", is_anonymous";
// The columns after kUserColumns in a select that adds its own.
constexpr int kUserColumnCount = 7;

// extra is copied first, so the code and message set here replace any keys of the same name in it.
HttpReply authError(int status, const QByteArray &code, const QString &message, const QJsonObject &extra = {})
{
    QJsonObject body = extra;
    body.insert(QStringLiteral("code"), QString::fromLatin1(code));
    body.insert(QStringLiteral("message"), message);
    HttpReply reply = HttpReply::json(status, body);
    reply.errorCode = code;
    return reply;
}

HttpReply databaseError(const PgError &error)
{
    // SQLSTATE classes 08 (connection exception) and 53 (insufficient resources) mean the database
    // cannot be reached or is overloaded, so they answer 503; every other class is 500. Only the
    // SQLSTATE reaches the client, never the server's message text.
    const bool unavailable = error.sqlstate.startsWith("08") || error.sqlstate.startsWith("53");
    return authError(unavailable ? 503 : 500, "unexpected_failure",
                     QStringLiteral("Database error: %1").arg(QString::fromLatin1(error.sqlstate)));
}

QJsonValue nullable(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QString nowText()
{
    // Qt formats only milliseconds, so a literal 000 pads them to six digits to match AUTH_TIME:
    // 12:00:01.345 becomes 12:00:01.345000Z.
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'000Z'"));
}

// An empty confirmedAt becomes JSON null, while an empty confirmationSentAt leaves its key out. An
// anonymous user gets empty app_metadata and no identity even when withIdentity is set.
// email_verified in the identity follows whether confirmedAt is set.
QJsonObject userObject(const QString &id, const QString &email, const QString &confirmedAt,
                       const QString &confirmationSentAt, const QString &createdAt, const QString &updatedAt,
                       bool withIdentity, bool anonymous = false)
{
    QJsonObject user;
    user.insert(QStringLiteral("id"), id);
    user.insert(QStringLiteral("aud"), QStringLiteral("authenticated"));
    user.insert(QStringLiteral("role"), QStringLiteral("authenticated"));
    user.insert(QStringLiteral("email"), email);
    user.insert(QStringLiteral("email_confirmed_at"), nullable(confirmedAt));
    if (!confirmationSentAt.isEmpty())
        user.insert(QStringLiteral("confirmation_sent_at"), confirmationSentAt);
    user.insert(QStringLiteral("phone"), QString());
    user.insert(QStringLiteral("app_metadata"),
                anonymous ? QJsonObject()
                          : QJsonObject{{QStringLiteral("provider"), QStringLiteral("email")},
                                        {QStringLiteral("providers"), QJsonArray{QStringLiteral("email")}}});
    user.insert(QStringLiteral("user_metadata"), QJsonObject());
    user.insert(QStringLiteral("is_anonymous"), anonymous);
    QJsonArray identities;
    if (withIdentity && !anonymous) {
        identities.append(QJsonObject{
            {QStringLiteral("id"), id},
            {QStringLiteral("user_id"), id},
            {QStringLiteral("provider"), QStringLiteral("email")},
            {QStringLiteral("identity_data"),
             QJsonObject{{QStringLiteral("sub"), id},
                         {QStringLiteral("email"), email},
                         {QStringLiteral("email_verified"), !confirmedAt.isEmpty()}}},
            {QStringLiteral("created_at"), createdAt},
            {QStringLiteral("updated_at"), updatedAt},
        });
    }
    user.insert(QStringLiteral("identities"), identities);
    user.insert(QStringLiteral("created_at"), createdAt);
    user.insert(QStringLiteral("updated_at"), updatedAt);
    return user;
}

QJsonObject userFromRow(const PgResult &result)
{
    // Reads only row 0; column 6 is a Postgres boolean in text form, so only "t" counts as
    // anonymous.
    return userObject(result.text(0, 0), result.text(0, 1), result.text(0, 2), result.text(0, 3), result.text(0, 4),
                      result.text(0, 5), true, result.value(0, 6) == "t");
}

QByteArray newRefreshToken()
{
    QByteArray bytes(32, Qt::Uninitialized);
    // 32 bytes are filled as 8 words of 32 bits, and 32 divides by 4, so every byte comes from the
    // system generator.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return Jwt::base64Url(bytes);
}

QByteArray tokenHash(const QByteArray &token)
{
    // The hex digest is what auth.refresh_tokens stores and what refresh looks up, so the token
    // itself never reaches the database.
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
}

struct Credentials
{
    QString email; // trimmed, lower case
    QByteArray password;
    bool none = false; // no e-mail, phone or password at all: an anonymous sign-up
};

// The e-mail and password of a JSON body; nullopt when the body is not an object.
std::optional<Credentials> readCredentials(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    // A key counts as given only when present, not null and not an empty string; a number or an
    // object also counts, though it later reads as an empty string.
    const auto given = [&](const char *key) {
        const QJsonValue value = object.value(QLatin1String(key));
        return !value.isUndefined() && !value.isNull() && value != QJsonValue(QString());
    };
    return Credentials{object.value(QStringLiteral("email")).toString().trimmed().toLower(),
                       object.value(QStringLiteral("password")).toString().toUtf8(),
                       !given("email") && !given("phone") && !given("password")};
}

bool plausibleEmail(const QString &email)
{
    static const QRegularExpression pattern(QStringLiteral("^[^@\\s]+@[^@\\s]+$"));
    // The pattern wants exactly one @ with non-empty sides and no whitespace, so "a@b" passes and
    // "a@@b" or "a b@c" fails.
    return email.size() <= 255 && !email.contains(QChar(0)) && pattern.match(email).hasMatch();
}

HttpReply badJson()
{
    return authError(400, "bad_json", QStringLiteral("Could not parse request body as JSON"));
}

} // namespace

AuthApi::AuthApi(const ServerConfig &config, PgConnection &connection) : m_config(config), m_connection(connection)
{
}

HttpReply AuthApi::handle(const HttpRequest &request, const QString &path)
{
    HttpReply reply;
    // Method and path must both match; anything else, such as GET signup, gets the 404.
    if (request.method == "POST" && path == QLatin1String("signup"))
        reply = signUp(request);
    else if (request.method == "POST" && path == QLatin1String("token"))
        reply = signInWithPassword(request);
    else if (request.method == "POST" && path == QLatin1String("logout"))
        reply = logout(request);
    else if (request.method == "GET" && path == QLatin1String("user"))
        reply = user(request);
    else
        reply = authError(404, "not_found", QStringLiteral("Not found"));
    reply.headers.append(qMakePair(QByteArray("X-Supabase-Api-Version"), QByteArray("2024-01-01")));
    return reply;
}

HttpReply AuthApi::signUp(const HttpRequest &request)
{
    // The checks run in this order: parse, anonymous case, address, empty password, minimum
    // length, maximum length. So a body with only a password is refused for its address, not
    // treated as anonymous.
    const auto credentials = readCredentials(request.body);
    if (!credentials)
        return badJson();
    if (credentials->none)
        return signUpAnonymously();
    if (!plausibleEmail(credentials->email))
        return authError(400, "validation_failed", QStringLiteral("Unable to validate email address: invalid format"));
    if (credentials->password.isEmpty())
        return authError(400, "validation_failed", QStringLiteral("Signup requires a valid password"));
    // Lengths are counted in UTF-8 bytes, not characters: "abcdé" is 5 characters but 6 bytes and
    // passes.
    if (credentials->password.size() < 6) {
        return authError(422, "weak_password", QStringLiteral("Password should be at least 6 characters."),
                         {{QStringLiteral("weak_password"),
                           QJsonObject{{QStringLiteral("reasons"), QJsonArray{QStringLiteral("length")}}}}});
    }
    // bcrypt reads only the first 72 bytes: a longer password would be partly ignored.
    if (credentials->password.size() > 72 || credentials->password.contains('\0'))
        return authError(400, "validation_failed", QStringLiteral("Password cannot be longer than 72 characters"));

    PgError error;
    // Each return before commit leaves this transaction uncommitted.
    PgTransaction transaction(m_connection);
    if (!transaction.begin(&error))
        return databaseError(error);

    // With confirmation on, the user starts unconfirmed with confirmation_sent_at set; with it
    // off, the address counts as confirmed at once.
    const QByteArray confirmed = m_config.confirmEmail ? "null, now()" : "now(), null";
    // The password is hashed in the database by crypt with a new bcrypt salt, and only passes as
    // parameter $2. On conflict (email) do nothing returns zero rows for a taken address instead
    // of raising an error.
    const auto inserted = m_connection.exec(
        QByteArray("insert into auth.users (email, encrypted_password, email_confirmed_at, confirmation_sent_at) "
                   "values ($1, extensions.crypt($2, extensions.gen_salt('bf')), ")
            + confirmed + ") on conflict (email) do nothing returning " + kUserColumns,
        {credentials->email.toUtf8(), credentials->password}, &error);
    if (!inserted)
        return databaseError(error);

    if (inserted->rows() == 0) {
        if (!m_config.confirmEmail)
            return authError(422, "user_already_exists", QStringLiteral("User already registered"));
        // With confirmation on, a taken address gets an answer that looks like a
        // new, unconfirmed user, so sign-up does not reveal who has an account.
        const QString now = nowText();
        // The made-up user gets a random id, no identity and the current time in all three
        // timestamps; nothing is written for it.
        return HttpReply::json(200,
                               userObject(QUuid::createUuid().toString(QUuid::WithoutBraces), credentials->email, {},
                                          now, now, now, false));
    }

    const QJsonObject user = userFromRow(*inserted);
    // With confirmation on, sign-up returns the bare user and starts no session.
    if (m_config.confirmEmail) {
        if (!transaction.commit(&error))
            return databaseError(error);
        return HttpReply::json(200, user);
    }

    HttpReply failure;
    // The session is created before commit, so the user row and its first session are committed
    // together.
    const auto session = issueSession(user, {}, std::nullopt, &failure);
    if (!session)
        return failure;
    if (!transaction.commit(&error))
        return databaseError(error);
    return HttpReply::json(200, *session);
}

// As hosted: a sign-up without e-mail, phone and password makes a new anonymous
// user (role authenticated, "is_anonymous": true) and starts its session at once,
// whether or not e-mail addresses need confirming.
HttpReply AuthApi::signUpAnonymously()
{
    PgError error;
    PgTransaction transaction(m_connection);
    if (!transaction.begin(&error))
        return databaseError(error);
    // Only is_anonymous is given; the row has no e-mail or password, so password sign-in can never
    // match it.
    const auto inserted = m_connection.exec(
        QByteArray("insert into auth.users (is_anonymous) values (true) returning ") + kUserColumns, &error);
    if (!inserted)
        return databaseError(error);
    HttpReply failure;
    const auto session = issueSession(userFromRow(*inserted), {}, std::nullopt, &failure);
    if (!session)
        return failure;
    if (!transaction.commit(&error))
        return databaseError(error);
    return HttpReply::json(200, *session);
}

HttpReply AuthApi::signInWithPassword(const HttpRequest &request)
{
    // The grant type comes from the query string; "refresh_token" is handled by refresh, and every
    // value other than "password" is refused.
    const QString grantType = request.queryValue(QStringLiteral("grant_type"));
    if (grantType == QLatin1String("refresh_token"))
        return refresh(request);
    if (grantType != QLatin1String("password"))
        return authError(400, "validation_failed", QStringLiteral("unsupported_grant_type"));

    const auto credentials = readCredentials(request.body);
    if (!credentials)
        return badJson();
    if (credentials->email.isEmpty())
        return authError(400, "validation_failed", QStringLiteral("missing email or phone"));
    // Unknown address, wrong password, a password-less user and NUL characters all get this same
    // reply, so the answer does not tell them apart.
    const HttpReply wrong = authError(400, "invalid_credentials", QStringLiteral("Invalid login credentials"));
    if (credentials->email.contains(QChar(0)) || credentials->password.contains('\0'))
        return wrong;

    PgError error;
    PgTransaction transaction(m_connection);
    if (!transaction.begin(&error))
        return databaseError(error);
    // The password is compared in the database: crypt with the stored hash as salt reproduces that
    // hash only for the right password. Column 7 holds that comparison and column 8 holds whether
    // the address is confirmed. A user without a stored password yields SQL null, which is not
    // "t".
    const auto found = m_connection.exec(
        QByteArray("select ") + kUserColumns
            + ", encrypted_password = extensions.crypt($2, encrypted_password), email_confirmed_at is not null "
              "from auth.users where email = $1",
        {credentials->email.toUtf8(), credentials->password}, &error);
    if (!found)
        return databaseError(error);

    if (found->rows() == 0) {
        // Spend the time of a password check anyway: the answer's delay must not
        // tell a known address from an unknown one.
        if (m_dummySalt.isEmpty()) {
            // The salt is made once per AuthApi and kept in m_dummySalt. If making it fails, the
            // dummy check is skipped and the error is ignored.
            if (const auto salt = m_connection.exec("select extensions.gen_salt('bf')", &error))
                m_dummySalt = salt->value(0, 0);
        }
        if (!m_dummySalt.isEmpty())
            m_connection.exec("select extensions.crypt($1, $2)", {credentials->password, m_dummySalt}, &error);
        return wrong;
    }
    // The password is checked before confirmation, so only a caller who knows the password learns
    // that the address is unconfirmed.
    if (found->value(0, kUserColumnCount) != "t")
        return wrong;
    if (found->value(0, kUserColumnCount + 1) != "t")
        return authError(400, "email_not_confirmed", QStringLiteral("Email not confirmed"));

    HttpReply failure;
    const auto session = issueSession(userFromRow(*found), {}, std::nullopt, &failure);
    if (!session)
        return failure;
    if (!transaction.commit(&error))
        return databaseError(error);
    return HttpReply::json(200, *session);
}

HttpReply AuthApi::refresh(const HttpRequest &request)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return badJson();
    // A missing or non-string refresh_token reads as empty and gets the 400 below.
    const QByteArray token = document.object().value(QStringLiteral("refresh_token")).toString().toUtf8();
    if (token.isEmpty())
        return authError(400, "validation_failed", QStringLiteral("refresh_token required"));

    PgError error;
    PgTransaction transaction(m_connection);
    if (!transaction.begin(&error))
        return databaseError(error);
    // For update locks the token row until the transaction ends. Two refreshes of the same token
    // therefore run one after the other, and the second sees revoked = t.
    const auto found = m_connection.exec(
        "select id, revoked, session_id, user_id from auth.refresh_tokens where token_hash = $1 for update",
        {tokenHash(token)}, &error);
    if (!found)
        return databaseError(error);
    if (found->rows() == 0)
        return authError(400, "refresh_token_not_found",
                         QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));

    const QByteArray tokenId = found->value(0, 0);
    const QString sessionId = found->text(0, 2);
    const QString userId = found->text(0, 3);
    // The commit makes the deletion stick even though an error is returned. After it, requireUser
    // refuses every access token carrying that session_id with session_not_found.
    if (found->value(0, 1) == "t") {
        // A used token came back: someone else may hold the session. End it.
        if (!m_connection.exec("delete from auth.sessions where id = $1", {sessionId.toUtf8()}, &error)
            || !transaction.commit(&error))
            return databaseError(error);
        return authError(400, "refresh_token_already_used", QStringLiteral("Invalid Refresh Token: Already Used"));
    }

    // The presented token is revoked and the session touched; the new token below keeps the same
    // session and records tokenId as its parent.
    if (!m_connection.exec("update auth.refresh_tokens set revoked = true, updated_at = now() where id = $1", {tokenId},
                           &error)
        || !m_connection.exec("update auth.sessions set updated_at = now() where id = $1", {sessionId.toUtf8()},
                              &error))
        return databaseError(error);

    HttpReply failure;
    // The user is read again so the new session body carries the current e-mail and confirmation
    // state.
    const auto user = loadUser(userId, &failure);
    if (!user)
        return failure;
    const auto session = issueSession(*user, sessionId, tokenId, &failure);
    if (!session)
        return failure;
    if (!transaction.commit(&error))
        return databaseError(error);
    return HttpReply::json(200, *session);
}

HttpReply AuthApi::logout(const HttpRequest &request)
{
    const auto caller = requireUser(request);
    if (const auto *reply = std::get_if<HttpReply>(&caller))
        return *reply;
    // A missing scope or "global" is accepted; any other value, such as "local", is refused.
    if (request.hasQueryItem(QStringLiteral("scope"))
        && request.queryValue(QStringLiteral("scope")) != QLatin1String("global"))
        return authError(400, "validation_failed", QStringLiteral("Unsupported logout scope"));

    PgError error;
    // Every session of the user is deleted in one statement, outside any transaction, so access
    // tokens from all of them then fail in requireUser.
    if (!m_connection.exec("delete from auth.sessions where user_id = $1",
                           {std::get<TokenUser>(caller).userId.toUtf8()}, &error))
        return databaseError(error);
    return HttpReply::empty(204);
}

HttpReply AuthApi::user(const HttpRequest &request)
{
    const auto caller = requireUser(request);
    if (const auto *reply = std::get_if<HttpReply>(&caller))
        return *reply;
    HttpReply failure;
    const auto user = loadUser(std::get<TokenUser>(caller).userId, &failure);
    if (!user)
        return failure;
    return HttpReply::json(200, *user);
}

std::variant<AuthApi::TokenUser, HttpReply> AuthApi::requireUser(const HttpRequest &request)
{
    const QByteArray token = request.bearerToken();
    if (token.isEmpty())
        return authError(401, "no_authorization", QStringLiteral("This endpoint requires a valid Bearer token"));

    const auto verified = Jwt::verify(token, m_config.jwtSecret);
    // Bad signature, wrong role and a sub or session_id that is not a UUID all get this one reply.
    const HttpReply bad = authError(403, "bad_jwt", QStringLiteral("invalid JWT: unable to parse or verify signature"));
    if (!verified)
        return bad;
    const QJsonObject &claims = verified->claims;
    const QString userId = claims.value(QStringLiteral("sub")).toString();
    const QString sessionId = claims.value(QStringLiteral("session_id")).toString();
    if (claims.value(QStringLiteral("role")).toString() != QStringLiteral("authenticated")
        || QUuid::fromString(userId).isNull() || QUuid::fromString(sessionId).isNull())
        return bad;
    const QJsonValue exp = claims.value(QStringLiteral("exp"));
    // exp must be a JSON number, and a token whose exp equals the current second already counts as
    // expired: with exp 1000 and now 1000 it is refused.
    if (!exp.isDouble() || qint64(exp.toDouble()) <= QDateTime::currentSecsSinceEpoch())
        return authError(403, "bad_jwt", QStringLiteral("invalid JWT: token is expired"));

    PgError error;
    // Matching both id and user_id keeps a token from naming a session that belongs to another
    // user.
    const auto session = m_connection.exec("select 1 from auth.sessions where id = $1 and user_id = $2",
                                           {sessionId.toUtf8(), userId.toUtf8()}, &error);
    if (!session)
        return databaseError(error);
    if (session->rows() == 0)
        return authError(403, "session_not_found",
                         QStringLiteral("Session from session_id claim in JWT does not exist"));
    return TokenUser{userId, sessionId};
}

// An empty sessionId starts a new session row; refresh passes its existing session and the revoked
// token's id. On failure, failure is set and nullopt is returned, leaving the caller's transaction
// uncommitted.
std::optional<QJsonObject> AuthApi::issueSession(const QJsonObject &user, const QString &sessionId,
                                                 std::optional<QByteArray> parentTokenId, HttpReply *failure)
{
    PgError error;
    const QString userId = user.value(QStringLiteral("id")).toString();
    QString session = sessionId;
    if (session.isEmpty()) {
        const auto created = m_connection.exec("insert into auth.sessions (user_id) values ($1) returning id",
                                               {userId.toUtf8()}, &error);
        if (!created) {
            *failure = databaseError(error);
            return std::nullopt;
        }
        session = created->text(0, 0);
    }

    const QByteArray refreshToken = newRefreshToken();
    if (!m_connection.exec("insert into auth.refresh_tokens (token_hash, user_id, session_id, parent_id) "
                           "values ($1, $2, $3, $4)",
                           {tokenHash(refreshToken), userId.toUtf8(), session.toUtf8(), parentTokenId}, &error)) {
        *failure = databaseError(error);
        return std::nullopt;
    }

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // expires_at is absolute seconds and expires_in the lifetime: with now 1000 and a lifetime of
    // 3600, exp and expires_at are 4600 and expires_in is 3600.
    const qint64 expiresAt = now + m_config.accessTokenLifetime;
    const QJsonObject claims{
        {QStringLiteral("aud"), QStringLiteral("authenticated")},
        {QStringLiteral("exp"), expiresAt},
        {QStringLiteral("iat"), now},
        {QStringLiteral("sub"), userId},
        {QStringLiteral("email"), user.value(QStringLiteral("email"))},
        {QStringLiteral("role"), QStringLiteral("authenticated")},
        {QStringLiteral("session_id"), session},
        {QStringLiteral("is_anonymous"), user.value(QStringLiteral("is_anonymous")).toBool()},
    };
    // This reply is the only place the refresh token appears in clear; the database keeps its
    // hash.
    return QJsonObject{
        {QStringLiteral("access_token"), QString::fromLatin1(Jwt::sign(claims, m_config.jwtSecret))},
        {QStringLiteral("token_type"), QStringLiteral("bearer")},
        {QStringLiteral("expires_in"), m_config.accessTokenLifetime},
        {QStringLiteral("expires_at"), expiresAt},
        {QStringLiteral("refresh_token"), QString::fromLatin1(refreshToken)},
        {QStringLiteral("user"), user},
    };
}

std::optional<QJsonObject> AuthApi::loadUser(const QString &userId, HttpReply *failure)
{
    PgError error;
    const auto found = m_connection.exec(QByteArray("select ") + kUserColumns + " from auth.users where id = $1",
                                         {userId.toUtf8()}, &error);
    if (!found) {
        *failure = databaseError(error);
        return std::nullopt;
    }
    if (found->rows() == 0) {
        *failure = authError(404, "user_not_found", QStringLiteral("User from sub claim in JWT does not exist"));
        return std::nullopt;
    }
    return userFromRow(*found);
}
