#pragma once

#include "TestSupport.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QString>
#include <QUrl>
#include <memory>

// Talks to the local backend the way the program does: Qt Network, the query
// string encoded by hand, the anon key in apikey and as the bearer when there is
// no session. Synchronous, for tests.
namespace BackendTest {

using QueryItems = QList<QPair<QString, QString>>;
using Headers = QList<QPair<QByteArray, QByteArray>>;

struct Reply
{
    int status = 0;
    QByteArray body;
    Headers headers;

    QJsonValue json() const;
    QJsonObject object() const { return json().toObject(); }
    QJsonArray array() const { return json().toArray(); }
    QString code() const { return object().value(QStringLiteral("code")).toString(); }
    QByteArray header(const QByteArray &name) const;
    // "status code: body" for failure messages
    QByteArray describe() const;
};

struct Account
{
    QString email;
    QString password;
    QString userId; // lower case, as the server returns it
    QString accessToken;
    QString refreshToken;
    QByteArray failure; // why sign-up failed; empty on success
};

// Each name=value with name and whole value percent-encoded (all but A-Z a-z 0-9 - . _ ~).
QByteArray encodeQuery(const QueryItems &items);

// "in.(…)" with every element quoted and \ and " escaped.
QString inList(const QStringList &values);

QString uniqueEmail(const QString &tag);
QString newId();      // upper case, no braces
QString randomCode(); // 8 of A-Z0-9
QByteArray mintToken(const QJsonObject &claims, const QByteArray &secret, const QByteArray &alg = "HS256");

class Client
{
public:
    // From PLENWICK_TEST_BACKEND_URL (or _CONFIRM) and PLENWICK_TEST_ANON_KEY.
    explicit Client(bool confirmServer = false);
    bool isConfigured() const { return m_base.isValid() && !m_anonKey.isEmpty(); }
    QByteArray anonKey() const { return m_anonKey; }
    static QByteArray jwtSecret();

    // token empty: anonymous (Bearer <anon key>). extraHeaders may override any
    // header; a header with an empty value is left out.
    Reply send(const QByteArray &method, const QString &path, const QueryItems &query = {}, const QByteArray &body = {},
               const QString &token = {}, const Headers &extraHeaders = {});

    Reply signUp(const QString &email, const QString &password);
    Reply signIn(const QString &email, const QString &password);
    Reply refresh(const QString &refreshToken);
    Reply logout(const QString &token, const QString &scope = QStringLiteral("global"));
    Reply user(const QString &token);
    Account newAccount(const QString &tag); // sign-up with a fresh address

    Reply select(const QString &table, const QueryItems &filters, const QString &token = {}, bool object = false);
    Reply insert(const QString &table, const QJsonValue &body, const QString &token, bool object = false);
    Reply upsert(const QString &table, const QJsonValue &body, const QString &token);
    Reply update(const QString &table, const QueryItems &filters, const QJsonObject &body, const QString &token);
    Reply remove(const QString &table, const QueryItems &filters, const QString &token);
    Reply join(const QJsonValue &code, const QString &token);

private:
    QUrl m_base;
    QByteArray m_anonKey;
    std::unique_ptr<QNetworkAccessManager> m_manager;
};

} // namespace BackendTest

// Fails the test when no backend was started.
#define REQUIRE_BACKEND(client)                                                                                        \
    do {                                                                                                               \
        if (!(client).isConfigured())                                                                                  \
            QFAIL(PlenwickTest::kNoLocalBackend);                                                                      \
    } while (false)

#define NEW_ACCOUNT(var, client, tag)                                                                                  \
    const BackendTest::Account var = (client).newAccount(tag);                                                         \
    QVERIFY2(var.failure.isEmpty(), var.failure.constData())
