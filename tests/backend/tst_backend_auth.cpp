// The auth API of the local backend: sign-up with and without e-mail
// confirmation, sign-in, refresh rotation and reuse, global sign-out, the user,
// and the error shapes the gateway has to read.

#include "BackendTestClient.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTest>
#include <QUuid>

using namespace BackendTest;

namespace {

// Splits a JWT on its dots and decodes the middle part from base64url as JSON. Anything other than
// three parts gives an empty object, and so does a payload that is not a JSON object. The
// signature is never checked, so the callers only read the claims the server put in.
QJsonObject claimsOf(const QString &token)
{
    const QList<QString> parts = token.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding)).object();
}

} // namespace

// QtTest runs each private slot as a test. A slot ending in _data supplies the rows for the slot
// of the same name, which reads them with QFETCH.
class BackendAuthTest : public QObject
{
    Q_OBJECT

private slots:
    void signUpWithoutConfirmationStartsASession();
    void signUpValidation_data();
    void signUpValidation();
    void signUpWithConfirmationReturnsABareUser();
    void signIn();
    void anonymousSignUp_data();
    void anonymousSignUp();
    void refreshRotatesAndDetectsReuse();
    void globalSignOutEndsEverySession();
    void userNeedsAValidTokenOfALiveSession();
    void errorShapes_data();
    void errorShapes();
};

void BackendAuthTest::signUpWithoutConfirmationStartsASession()
{
    Client client;
    REQUIRE_BACKEND(client);
    const QString email = uniqueEmail(QStringLiteral("Sign.Up"));
    // Taken before the request, so the check below holds even if the clock moves on during the
    // call. For example, before = 1000 means expires_at must be at least 4600.
    const qint64 before = QDateTime::currentSecsSinceEpoch();

    // Typed with blanks and capitals: stored trimmed and in lower case.
    const Reply reply =
        client.signUp(QStringLiteral("  ") + email.toUpper() + QStringLiteral(" "), QStringLiteral("secret1"));
    QVERIFY2(reply.status == 200, reply.describe());
    const QJsonObject session = reply.object();
    QCOMPARE(session.value("token_type").toString(), QStringLiteral("bearer"));
    QCOMPARE(session.value("expires_in").toInt(), 3600);
    QVERIFY(session.value("expires_at").toInteger() >= before + 3600);
    QVERIFY(!session.value("refresh_token").toString().isEmpty());

    const QJsonObject user = session.value("user").toObject();
    const QString id = user.value("id").toString();
    QVERIFY(!QUuid::fromString(id).isNull());
    // Comparing the id with its lower-case form requires the server to send the UUID in lower-case
    // hex.
    QCOMPARE(id, id.toLower());
    QCOMPARE(user.value("email").toString(), email.toLower());
    // With the default Client the address counts as confirmed at once; the Client(true) test below
    // expects null here instead.
    QVERIFY(!user.value("email_confirmed_at").toString().isEmpty());
    QCOMPARE(user.value("identities").toArray().size(), 1);

    const QJsonObject claims = claimsOf(session.value("access_token").toString());
    QCOMPARE(claims.value("sub").toString(), id);
    QCOMPARE(claims.value("role").toString(), QStringLiteral("authenticated"));
    QCOMPARE(claims.value("aud").toString(), QStringLiteral("authenticated"));
    // The token's exp claim and the session's expires_at must be the same second.
    QCOMPARE(claims.value("exp").toInteger(), session.value("expires_at").toInteger());
    QVERIFY(!claims.value("session_id").toString().isEmpty());

    // The same address again, in other letters, is taken.
    const Reply again = client.signUp(email, QStringLiteral("another1"));
    QCOMPARE(again.status, 422);
    QCOMPARE(again.code(), QStringLiteral("user_already_exists"));
}

void BackendAuthTest::signUpValidation_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");

    // A placeholder that signUpValidation replaces with a fresh address, so that each row that
    // uses it signs up a user nobody has taken yet.
    const QString good = QStringLiteral("{unique}");
    QTest::newRow("no at sign") << "not-an-address"
                                << "secret1" << 400 << "validation_failed";
    QTest::newRow("empty address") << ""
                                   << "secret1" << 400 << "validation_failed";
    QTest::newRow("blank inside") << "a b@example.com"
                                  << "secret1" << 400 << "validation_failed";
    QTest::newRow("empty password") << good << "" << 400 << "validation_failed";
    // Five bytes is below the minimum of six, so the answer is 422 weak_password and not a 400.
    QTest::newRow("five bytes") << good << "12345" << 422 << "weak_password";
    // U+00E6 and U+00F8 take two UTF-8 bytes each: two letters make four bytes and are refused,
    // while three letters make six bytes and pass. The minimum therefore counts bytes, even though
    // the message speaks of characters.
    QTest::newRow("two letters, four bytes") << good << QStringLiteral("\u00e6\u00f8") << 422 << "weak_password";
    QTest::newRow("three letters, six bytes") << good << QStringLiteral("\u00e6\u00f8\u00e5") << 200 << "";
    QTest::newRow("six bytes") << good << "123456" << 200 << "";
    // 72 bytes is the longest accepted password; 73 is refused as validation_failed (400), not as
    // a weak password.
    QTest::newRow("72 bytes") << good << QString(72, QLatin1Char('p')) << 200 << "";
    QTest::newRow("73 bytes") << good << QString(73, QLatin1Char('p')) << 400 << "validation_failed";
}

void BackendAuthTest::signUpValidation()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(int, status);
    QFETCH(QString, code);
    Client client;
    REQUIRE_BACKEND(client);
    // QFETCH gives a local copy, so the placeholder can be replaced here without touching the row.
    if (email == QLatin1String("{unique}"))
        email = uniqueEmail(QStringLiteral("validation"));

    const Reply reply = client.signUp(email, password);
    QVERIFY2(reply.status == status, reply.describe());
    // For accepted rows, chopped(1) drops the last character. For example, "123456" becomes
    // "12345", and 72 'p' become 71. Signing in with the shorter password must fail, which shows
    // the stored password still depends on its final byte.
    if (status == 200) {
        // The whole password counts, also its last byte.
        QCOMPARE(client.signIn(email, password).status, 200);
        QCOMPARE(client.signIn(email, password.chopped(1)).status, 400);
        return;
    }
    QCOMPARE(reply.code(), code);
    QVERIFY(!reply.object().value("message").toString().isEmpty());
    // Only weak_password errors carry the fixed message and a weak_password object beside code and
    // message.
    if (code == QLatin1String("weak_password")) {
        QCOMPARE(reply.object().value("message").toString(),
                 QStringLiteral("Password should be at least 6 characters."));
        QVERIFY(reply.object().value("weak_password").isObject());
    }
}

void BackendAuthTest::signUpWithConfirmationReturnsABareUser()
{
    // The true argument is the same flag that anonymousSignUp passes as confirmServer. Here
    // sign-up returns the user object itself, with no session around it.
    Client client(true);
    REQUIRE_BACKEND(client);
    const QString email = uniqueEmail(QStringLiteral("confirm"));

    const Reply reply = client.signUp(email, QStringLiteral("secret1"));
    QVERIFY2(reply.status == 200, reply.describe());
    const QJsonObject user = reply.object();
    QVERIFY(!user.contains("access_token"));
    QVERIFY(!user.contains("refresh_token"));
    const QString id = user.value("id").toString();
    QVERIFY(!QUuid::fromString(id).isNull());
    QCOMPARE(user.value("email").toString(), email.toLower());
    // Not just empty: the field must be present as JSON null.
    QVERIFY(user.value("email_confirmed_at").isNull());
    QCOMPARE(user.value("identities").toArray().size(), 1);

    // Right password, but the address is not confirmed yet.
    const Reply signIn = client.signIn(email, QStringLiteral("secret1"));
    QCOMPARE(signIn.status, 400);
    QCOMPARE(signIn.code(), QStringLiteral("email_not_confirmed"));
    // A wrong password still gets the one answer for wrong credentials.
    QCOMPARE(client.signIn(email, QStringLiteral("wrong-1")).code(), QStringLiteral("invalid_credentials"));

    // Signing up again looks like success: a made-up user without identities.
    const Reply again = client.signUp(email, QStringLiteral("other-secret"));
    QVERIFY2(again.status == 200, again.describe());
    QVERIFY(!again.object().contains("access_token"));
    // The second reply must carry a different id and no identities, so the answer does not reveal
    // that the address exists.
    QVERIFY(again.object().value("id").toString() != id);
    QCOMPARE(again.object().value("identities").toArray().size(), 0);
    // …and changed nothing: the first password is still the one.
    QCOMPARE(client.signIn(email, QStringLiteral("other-secret")).code(), QStringLiteral("invalid_credentials"));
}

void BackendAuthTest::signIn()
{
    Client client;
    REQUIRE_BACKEND(client);
    // NEW_ACCOUNT provides the email, password, userId, accessToken and refreshToken fields used
    // below.
    NEW_ACCOUNT(account, client, QStringLiteral("signin"));

    // A leading blank and capitals must reach the same user, so sign-in normalises the address the
    // way sign-up does.
    const Reply right = client.signIn(QStringLiteral(" ") + account.email.toUpper(), account.password);
    QVERIFY2(right.status == 200, right.describe());
    QCOMPARE(right.object().value("user").toObject().value("id").toString(), account.userId);
    // Each sign-in opens its own session with its own refresh token, distinct from the one issued
    // at account creation.
    QVERIFY(right.object().value("refresh_token").toString() != account.refreshToken);
    QCOMPARE(client.user(right.object().value("access_token").toString()).status, 200);

    // Wrong password and unknown address get the same answer.
    const Reply wrongPassword = client.signIn(account.email, account.password + QLatin1Char('x'));
    const Reply unknown = client.signIn(uniqueEmail(QStringLiteral("nobody")), account.password);
    // Both replies must match in status, code and message, so a caller cannot tell an unknown
    // address from a wrong password.
    for (const Reply &reply : {wrongPassword, unknown}) {
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.code(), QStringLiteral("invalid_credentials"));
        QCOMPARE(reply.object().value("message").toString(), QStringLiteral("Invalid login credentials"));
    }
}

void BackendAuthTest::anonymousSignUp_data()
{
    QTest::addColumn<bool>("confirmServer");
    QTest::newRow("confirmation off") << false;
    QTest::newRow("confirmation on") << true; // an anonymous user has nothing to confirm
}

// A sign-up without e-mail and password makes a new anonymous user with a session
// at once; the user stays anonymous through a refresh, and table calls run as
// that signed-in user.
void BackendAuthTest::anonymousSignUp()
{
    QFETCH(bool, confirmServer);
    Client client(confirmServer);
    REQUIRE_BACKEND(client);
    QStringList ids;
    // Both an empty object and a body with empty email and password count as an anonymous sign-up.
    // Each pass of the loop makes a new user.
    for (const QByteArray body : {QByteArray("{}"), QByteArray(R"({"data":{},"email":"","password":""})")}) {
        const Reply reply = client.send("POST", QStringLiteral("/auth/v1/signup"), {}, body);
        QVERIFY2(reply.status == 200, reply.describe());
        const QJsonObject session = reply.object();
        const QJsonObject user = session.value("user").toObject();
        QVERIFY(!QUuid::fromString(user.value("id").toString()).isNull());
        QCOMPARE(user.value("is_anonymous"), QJsonValue(true));
        // toString() gives an empty string for a missing or null value too, so this accepts any of
        // those forms as "no address".
        QCOMPARE(user.value("email").toString(), QString());
        QCOMPARE(user.value("identities").toArray().size(), 0);
        const QString token = session.value("access_token").toString();
        const QJsonObject claims = claimsOf(token);
        QCOMPARE(claims.value("sub").toString(), user.value("id").toString());
        QCOMPARE(claims.value("role").toString(), QStringLiteral("authenticated"));
        QCOMPARE(claims.value("is_anonymous"), QJsonValue(true));
        ids << user.value("id").toString();

        const Reply me = client.user(token);
        QVERIFY2(me.status == 200, me.describe());
        QCOMPARE(me.object().value("is_anonymous"), QJsonValue(true));
        const Reply renewed = client.refresh(session.value("refresh_token").toString());
        QVERIFY2(renewed.status == 200, renewed.describe());
        QCOMPARE(claimsOf(renewed.object().value("access_token").toString()).value("is_anonymous"), QJsonValue(true));
        // A fresh anonymous user reading shared_timelines with its own token gets a 200 and no
        // rows.
        const Reply rows = client.select(QStringLiteral("shared_timelines"), {}, token);
        QVERIFY2(rows.status == 200, rows.describe());
        QCOMPARE(rows.array().size(), 0);
    }
    // The two sign-ups must have made two different users.
    QVERIFY(ids[0] != ids[1]);

    // An address without a password is still an e-mail sign-up, and refused; an
    // e-mail user is not anonymous.
    const Reply noPassword = client.send("POST", QStringLiteral("/auth/v1/signup"), {},
                                         QJsonDocument(QJsonObject{{"email", uniqueEmail("anon")}}).toJson());
    QCOMPARE(noPassword.status, 400);
    QCOMPARE(noPassword.code(), QStringLiteral("validation_failed"));
    // Only without confirmation does sign-up return a session with a nested user. With
    // confirmation it returns the bare user, as the Client(true) test shows.
    if (!confirmServer) {
        const Reply named = client.signUp(uniqueEmail(QStringLiteral("named")), QStringLiteral("secret1"));
        QVERIFY2(named.status == 200, named.describe());
        QCOMPARE(named.object().value("user").toObject().value("is_anonymous"), QJsonValue(false));
    }
}

void BackendAuthTest::refreshRotatesAndDetectsReuse()
{
    Client client;
    REQUIRE_BACKEND(client);
    NEW_ACCOUNT(account, client, QStringLiteral("refresh"));

    const Reply first = client.refresh(account.refreshToken);
    QVERIFY2(first.status == 200, first.describe());
    const QString second = first.object().value("refresh_token").toString();
    const QString access = first.object().value("access_token").toString();
    QVERIFY(!second.isEmpty());
    QVERIFY(second != account.refreshToken);
    QCOMPARE(first.object().value("user").toObject().value("id").toString(), account.userId);
    // Same session as before.
    QCOMPARE(claimsOf(access).value("session_id"), claimsOf(account.accessToken).value("session_id"));
    QCOMPARE(client.user(access).status, 200);

    // The old token again: refused, and the whole session ends with it.
    const Reply reused = client.refresh(account.refreshToken);
    QCOMPARE(reused.status, 400);
    QCOMPARE(reused.code(), QStringLiteral("refresh_token_already_used"));
    // After the reuse, even the token issued by the rotation is gone, which shows the whole
    // session was ended and not just the old token.
    const Reply afterReuse = client.refresh(second);
    QCOMPARE(afterReuse.status, 400);
    QCOMPARE(afterReuse.code(), QStringLiteral("refresh_token_not_found"));
    // This access token has not expired, but its session no longer exists, so the user call names
    // the session rather than the token.
    QCOMPARE(client.user(access).code(), QStringLiteral("session_not_found"));

    const Reply unknown = client.refresh(QStringLiteral("no-such-token"));
    QCOMPARE(unknown.status, 400);
    QCOMPARE(unknown.code(), QStringLiteral("refresh_token_not_found"));
}

void BackendAuthTest::globalSignOutEndsEverySession()
{
    Client client;
    REQUIRE_BACKEND(client);
    NEW_ACCOUNT(account, client, QStringLiteral("signout"));
    NEW_ACCOUNT(bystander, client, QStringLiteral("bystander"));
    // A second session of the same user, which the global sign-out must end as well.
    const Reply other = client.signIn(account.email, account.password); // a second session
    QCOMPARE(other.status, 200);

    // Passing "local" as the second argument is refused with validation_failed, and a string that
    // is no JWT gets bad_jwt. Neither call ends any session.
    QCOMPARE(client.logout(account.accessToken, QStringLiteral("local")).code(), QStringLiteral("validation_failed"));
    QCOMPARE(client.logout(QStringLiteral("not-a-token")).code(), QStringLiteral("bad_jwt"));

    const Reply out = client.logout(account.accessToken);
    QVERIFY2(out.status == 204, out.describe());
    // 204 with an empty body; the loop below then checks both of this user's refresh tokens.
    QVERIFY(out.body.isEmpty());

    for (const QString &token : {account.refreshToken, other.object().value("refresh_token").toString()})
        QCOMPARE(client.refresh(token).code(), QStringLiteral("refresh_token_not_found"));
    const Reply user = client.user(other.object().value("access_token").toString());
    // The second session's access token is still correctly signed and unexpired, so the refusal is
    // 403 session_not_found, not bad_jwt.
    QCOMPARE(user.status, 403);
    QCOMPARE(user.code(), QStringLiteral("session_not_found"));
    // Another user's session is untouched.
    QCOMPARE(client.user(bystander.accessToken).status, 200);
    QCOMPARE(client.refresh(bystander.refreshToken).status, 200);
}

void BackendAuthTest::userNeedsAValidTokenOfALiveSession()
{
    Client client;
    REQUIRE_BACKEND(client);
    NEW_ACCOUNT(account, client, QStringLiteral("user"));

    const Reply user = client.user(account.accessToken);
    QVERIFY2(user.status == 200, user.describe());
    QCOMPARE(user.object().value("id").toString(), account.userId);
    QCOMPARE(user.object().value("email").toString(), account.email.toLower());

    // The account's real claims are re-minted three ways, each token differing in one thing from a
    // valid one. The order matters because claims is changed in place. The expired token is minted
    // before exp is moved forward again, and the forged and unsigned tokens share the future exp.
    QJsonObject claims = claimsOf(account.accessToken);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    claims.insert("exp", now - 10);
    const QByteArray expired = mintToken(claims, Client::jwtSecret());
    claims.insert("exp", now + 600);
    const QByteArray forged = mintToken(claims, "some other secret that is long enough");
    const QByteArray unsigned_ = mintToken(claims, {}, "none");

    // The anon key is refused here as bad_jwt like the made-up tokens, even though errorShapes
    // uses it as a valid apikey.
    for (const QByteArray &token : {expired, forged, unsigned_, client.anonKey()}) {
        const Reply reply = client.user(QString::fromLatin1(token));
        QCOMPARE(reply.status, 403);
        QCOMPARE(reply.code(), QStringLiteral("bad_jwt"));
    }
    // With the Authorization header emptied, the answer is 401, unlike the 403 given for a bad
    // token.
    const Reply noBearer = client.send("GET", QStringLiteral("/auth/v1/user"), {}, {}, {}, {{"Authorization", ""}});
    QCOMPARE(noBearer.status, 401);
}

void BackendAuthTest::errorShapes_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("apikey");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("message");

    // The expected key lists are written in sorted order, because errorShapes sorts the reply's
    // keys before comparing them.
    const QStringList keyError{"hint", "message"};
    QTest::newRow("auth, no key") << QByteArray("GET") << "/auth/v1/user" << QByteArray("") << 401 << keyError
                                  << "No API key found in request";
    QTest::newRow("auth, wrong key") << QByteArray("GET") << "/auth/v1/user" << QByteArray("wrong") << 401 << keyError
                                     << "Invalid API key";
    QTest::newRow("table, no key") << QByteArray("GET") << "/rest/v1/sync_cards" << QByteArray("") << 401 << keyError
                                   << "No API key found in request";
    QTest::newRow("table, wrong key") << QByteArray("GET") << "/rest/v1/sync_cards" << QByteArray("wrong") << 401
                                      << keyError << "Invalid API key";
    // "{key}" is replaced with the client's anon key in errorShapes, so these two rows get past
    // the key check and reach the API's own error.
    QTest::newRow("auth error") << QByteArray("POST") << "/auth/v1/token?grant_type=password" << QByteArray("{key}")
                                << 400 << QStringList{"code", "message"} << "Invalid login credentials";
    // A DELETE on a table with no filter is refused by the table API with its four-key error
    // shape.
    QTest::newRow("table error") << QByteArray("DELETE") << "/rest/v1/sync_cards" << QByteArray("{key}") << 400
                                 << QStringList{"code", "details", "hint", "message"}
                                 << "DELETE requires a WHERE clause";
}

void BackendAuthTest::errorShapes()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, apikey);
    QFETCH(int, status);
    QFETCH(QStringList, keys);
    QFETCH(QString, message);
    Client client;
    REQUIRE_BACKEND(client);
    // Rows with an empty apikey send no key at all, and "wrong" is sent as given.
    if (apikey == "{key}")
        apikey = client.anonKey();

    QueryItems query;
    // Handles a single name=value pair. For example, "/auth/v1/token?grant_type=password" becomes
    // the query {grant_type, password} and the path "/auth/v1/token".
    if (path.contains(QLatin1Char('?'))) {
        const QStringList pair = path.section(QLatin1Char('?'), 1).split(QLatin1Char('='));
        query.append({pair[0], pair[1]});
        path = path.section(QLatin1Char('?'), 0, 0);
    }
    // Only the POST row needs a body: credentials for an address with no account, which produce
    // invalid_credentials.
    const QByteArray body =
        method == "POST" ? QByteArray(R"({"email":"nobody@example.com","password":"secret1"})") : QByteArray();
    // An empty value leaves the header out.
    const Reply reply = client.send(method, path, query, body, {}, {{"apikey", apikey}});
    QVERIFY2(reply.status == status, reply.describe());
    // QJsonObject::keys() order is not relied on; sorting makes the comparison exact, so extra or
    // missing keys fail the row.
    QStringList actual = reply.object().keys();
    actual.sort();
    QCOMPARE(actual, keys);
    QCOMPARE(reply.object().value("message").toString(), message);
    // Where a code key is expected it must be a JSON string.
    if (keys.contains(QLatin1String("code")))
        QVERIFY(reply.object().value("code").isString());
    // The API version header is checked only for auth paths reached with the real key.
    if (path.startsWith(QLatin1String("/auth/")) && apikey == client.anonKey())
        QCOMPARE(reply.header("X-Supabase-Api-Version"), QByteArray("2024-01-01"));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(BackendAuthTest)
#include "tst_backend_auth.moc"
