// The table API of the local backend as the gateway uses it: values in filters,
// joining by share code, the request forms and their errors, and tokens.

#include "BackendTestClient.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSet>
#include <QTcpSocket>
#include <QTest>
#include <QUuid>
#include <memory>

using namespace BackendTest;

namespace {

// Builds the JSON body for one shared_timelines row for yearId, with no share_code key. The owner
// id is sent upper-cased, so every insert also checks that the server accepts an id spelled that
// way. created_at and updated_at get the same text; the default ends in .120Z, which
// rowsComeBackInTheServerFormats expects back as .12+00:00.
QJsonObject sharedRowBody(const QString &rowId, const QString &yearId, const QString &ownerId,
                          const QString &createdAt = QStringLiteral("2024-03-04T09:30:00.120Z"))
{
    // The nine keys here plus share_code, which the server fills with null when it is not sent,
    // make the ten keys that rowsComeBackInTheServerFormats counts.
    return QJsonObject{
        {"id", rowId},        {"name", "Year"},          {"year", 2024},
        {"language", "da"},   {"timeline_id", yearId},   {"owner_id", ownerId.toUpper()},
        {"is_public", false}, {"created_at", createdAt}, {"updated_at", createdAt},
    };
}

// Builds one sync_cards row for week 10, tied to yearId through timeline_id. Storing it works only
// once a shared row for that year exists, as the orphan case in uniqueAndForeignKeyConflicts
// shows. notes and image_data hold the values that upsertMergesOnlySentColumns expects to survive
// a partial upsert.
QJsonObject cardBody(const QString &cardId, const QString &yearId, const QString &modifiedBy)
{
    return QJsonObject{
        {"id", cardId},
        {"week", 10},
        {"year", 2024},
        {"timestamp", "2024-03-04T09:30:00.000Z"},
        {"notes", "notes"},
        {"timeline_id", yearId},
        {"image_data", "/9j/4AAQ"},
        {"last_modified_by", modifiedBy.toUpper()},
        {"last_modified", "2024-03-05T10:00:00.000Z"},
    };
}

} // namespace

// Each slot talks to a live backend through one Client and the two accounts made in initTestCase.
// Rows are not removed between slots, so each test keeps to itself through fresh ids from newId
// and random share codes rather than relying on an empty table.
class BackendTablesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void filterValuesReachTheDatabaseUnchanged_data();
    void filterValuesReachTheDatabaseUnchanged();
    void plusInAQueryIsASpace();
    void emptyInListMatchesNothing();
    void ilikeTakesStarAsWildcardAndEscapesLiterally();
    void join_data();
    void join();
    void joinTwiceAndOwnerJoin();
    void joinPicksTheOldestOfCaseVariants();
    void rowsComeBackInTheServerFormats();
    void oneObjectForm();
    void upsertMergesOnlySentColumns();
    void uniqueAndForeignKeyConflicts();
    void readersThatLeaveMidAnswerCostNothing();
    void keysetPagesComeInIdOrder();
    void malformedRequests_data();
    void malformedRequests();
    void tokens_data();
    void tokens();

private:
    // A shared row owned by m_owner; returns its row id.
    QString createRow(const QString &yearId, const QString &code = {},
                      const QString &createdAt = QStringLiteral("2024-03-04T09:30:00.120Z"));

    // Every request goes through this client, and each call takes the token to send. That is how
    // one client serves the owner, the other account, fresh joiners and hand-minted tokens.
    Client m_client;
    // Owns every row that createRow makes, and reads memberships of those rows.
    Account m_owner;
    // Second account, used to join the owner's rows and to collide with the owner's unique values.
    Account m_other;
};

// Runs once before any slot. A failed check here stops the whole test case, which is wanted
// because every slot uses both accounts. An account reports a problem through a non-empty failure
// text.
void BackendTablesTest::initTestCase()
{
    REQUIRE_BACKEND(m_client);
    m_owner = m_client.newAccount(QStringLiteral("tables-owner"));
    m_other = m_client.newAccount(QStringLiteral("tables-other"));
    QVERIFY2(m_owner.failure.isEmpty(), m_owner.failure.constData());
    QVERIFY2(m_other.failure.isEmpty(), m_other.failure.constData());
}

// An unset code (null) leaves share_code out of the body, while an empty but non-null string would
// be sent as "". isNull, not isEmpty, makes that difference. Failure uses qFatal because QVERIFY
// can only return from a void function, and this one returns the id.
QString BackendTablesTest::createRow(const QString &yearId, const QString &code, const QString &createdAt)
{
    const QString rowId = newId();
    QJsonObject body = sharedRowBody(rowId, yearId, m_owner.userId, createdAt);
    if (!code.isNull())
        body.insert("share_code", code);
    const Reply reply = m_client.insert(QStringLiteral("shared_timelines"), body, m_owner.accessToken);
    // 201 is the status for a created row. Anything else stops the whole run, because callers
    // depend on the row existing.
    if (reply.status != 201)
        qFatal("creating a shared row failed: %s", reply.describe().constData());
    return rowId;
}

// Each value holds characters that mean something in a query string, in the filter syntax, in
// quoting or in SQL. Every one must come back from the database as plain text.
void BackendTablesTest::filterValuesReachTheDatabaseUnchanged_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("plus and space") << "AB+C D";
    QTest::newRow("ampersand and equals") << "A&select=id&x=1";
    QTest::newRow("double quotes") << "say \"hi\"";
    QTest::newRow("commas and parentheses") << "a,b),(c";
    QTest::newRow("single quote") << "it's";
    QTest::newRow("SQL") << "x' or '1'='1";
    // After the C++ escapes, the text is back\slash\" with two backslashes and one double quote.
    QTest::newRow("backslash") << "back\\slash\\\"";
    QTest::newRow("percent escape text") << "%2B%20";
    QTest::newRow("operator text") << "eq.in.(1)";
    // Letters outside ASCII, including a non-Latin script, so the UTF-8 encoding of the filter is
    // covered.
    QTest::newRow("non-ASCII") << QStringLiteral("\u00e6\u00f8\u00e5 \u65e5\u672c");
}

// The stored code is the value plus a random suffix. The test checks four things: an eq filter
// finds exactly this row, an in-list finds it once, the bare value finds nothing, and an update
// through the eq filter writes and returns a new code.
void BackendTablesTest::filterValuesReachTheDatabaseUnchanged()
{
    QFETCH(QString, value);
    REQUIRE_BACKEND(m_client);
    // Share codes are unique across the table: make this one ours alone.
    const QString stored = value + QLatin1Char(' ') + randomCode();
    const QString rowId = createRow(newId(), stored);

    // Ids are compared as QUuid, so the checks ignore how the server spells the letters in the id.
    const auto ids = [](const Reply &reply) {
        QList<QUuid> result;
        for (const QJsonValue &row : reply.array())
            result.append(QUuid::fromString(row.toObject().value("id").toString()));
        return result;
    };
    // Exactly one row is expected, because the random suffix makes the stored code unique.
    const QList<QUuid> expected{QUuid::fromString(rowId)};

    const Reply eq =
        m_client.select(QStringLiteral("shared_timelines"), {{"share_code", "eq." + stored}}, m_owner.accessToken);
    QVERIFY2(eq.status == 200, eq.describe());
    QCOMPARE(ids(eq), expected);
    QCOMPARE(eq.array().first().toObject().value("share_code").toString(), stored);

    // The list also holds "other" and the bare value. The near-miss check below asserts that the
    // bare value matches no row, so only our row can be found.
    const Reply in =
        m_client.select(QStringLiteral("shared_timelines"),
                        {{"share_code", inList({QStringLiteral("other"), stored, value})}}, m_owner.accessToken);
    QVERIFY2(in.status == 200, in.describe());
    QCOMPARE(ids(in), expected);

    // A near miss finds nothing and is no error.
    const Reply miss =
        m_client.select(QStringLiteral("shared_timelines"), {{"share_code", "eq." + value}}, m_owner.accessToken);
    QVERIFY2(miss.status == 200, miss.describe());
    QCOMPARE(miss.array().size(), 0);

    // The value as a written share code comes back unchanged, too.
    const QString rewritten = stored + QStringLiteral(",&+");
    const Reply update = m_client.update(QStringLiteral("shared_timelines"), {{"share_code", "eq." + stored}},
                                         {{"share_code", rewritten}}, m_owner.accessToken);
    // The update answers with the changed rows, and the filter reaches only ours, so there is one.
    QCOMPARE(update.array().size(), 1);
    QCOMPARE(update.array().first().toObject().value("share_code").toString(), rewritten);
}

// Sends a hand-built request, bypassing Client, so that a raw '+' reaches the server. The stored
// code is "A B" plus the random code, and the query spells it with '+'. One row found means the
// server read the '+' as a space.
void BackendTablesTest::plusInAQueryIsASpace()
{
    REQUIRE_BACKEND(m_client);
    // As hosted: a bare '+' in the query reads as a space, which is why the
    // program encodes every '+' itself.
    const QString code = randomCode();
    const QString rowId = createRow(newId(), QStringLiteral("A B") + code);
    // The backend's base URL comes from the environment, and only its path is replaced.
    QUrl url(QString::fromUtf8(qgetenv("PLENWICK_TEST_BACKEND_URL")));
    url.setPath(QStringLiteral("/rest/v1/shared_timelines"));
    // StrictMode takes the query text as given, so the '+' is not turned into %2B here.
    url.setQuery(QStringLiteral("select=*&share_code=eq.A+B") + code, QUrl::StrictMode);
    QNetworkAccessManager manager;
    // Exactly one '+' is on the wire, so the reading as a space is done by the server and not by
    // QUrl.
    QCOMPARE(url.toEncoded().count('+'), 1);
    QNetworkRequest request(url);
    // The same two headers that readersThatLeaveMidAnswerCostNothing writes by hand: the anon key
    // and the owner's bearer token.
    request.setRawHeader("apikey", m_client.anonKey());
    request.setRawHeader("Authorization", "Bearer " + m_owner.accessToken.toUtf8());
    // Declared after the manager, so the reply is destroyed first when the scope ends.
    const std::unique_ptr<QNetworkReply> raw(manager.get(request));
    // Runs the event loop until the reply finishes or QTRY_VERIFY's default timeout runs out.
    QTRY_VERIFY(raw->isFinished());
    // An error body that is not an array parses to an empty array, and the size check then fails.
    const QJsonArray rows = QJsonDocument::fromJson(raw->readAll()).array();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(QUuid::fromString(rows.first().toObject().value("id").toString()), QUuid::fromString(rowId));
}

// An empty in-list is valid syntax that matches no row. It must give 200 with no rows for a select
// and also for an update. It is not the 21000 refusal that malformedRequests expects for an update
// without any filter.
void BackendTablesTest::emptyInListMatchesNothing()
{
    REQUIRE_BACKEND(m_client);
    // A row is made first, so the table is not empty and zero results really come from the filter.
    createRow(newId());
    const Reply reply = m_client.select(QStringLiteral("shared_timelines"), {{"id", "in.()"}}, m_owner.accessToken);
    QVERIFY2(reply.status == 200, reply.describe());
    QCOMPARE(reply.array().size(), 0);
    const Reply update =
        m_client.update(QStringLiteral("shared_timelines"), {{"id", "in.()"}}, {{"name", "x"}}, m_owner.accessToken);
    QVERIFY2(update.status == 200, update.describe());
    QCOMPARE(update.array().size(), 0);
}

// Two rows share a random tag followed by "50". One continues "%_off" and the other "XYoff", so
// only wildcards can match both. The random tag keeps rows from other tests out of the counts.
void BackendTablesTest::ilikeTakesStarAsWildcardAndEscapesLiterally()
{
    REQUIRE_BACKEND(m_client);
    const QString tag = randomCode();
    const QString literal = tag + QStringLiteral("50%_off");
    const QString lookalike = tag + QStringLiteral("50XYoff");
    createRow(newId(), literal);
    createRow(newId(), lookalike);

    // Counts the rows matching an ilike pattern for the owner. A failed request yields an empty
    // array, so it counts as 0.
    const auto count = [this](const QString &pattern) {
        return m_client
            .select(QStringLiteral("shared_timelines"), {{"share_code", "ilike." + pattern}}, m_owner.accessToken)
            .array()
            .size();
    };
    // Escaped % and _ match only themselves; the case does not matter.
    QCOMPARE(count(tag.toLower() + QStringLiteral("50\\%\\_OFF")), 1);
    // Unescaped they are wildcards, and so is *.
    QCOMPARE(count(tag + QStringLiteral("50%")), 2);
    // A '*' matches like '%': "*off" covers both the "%_off" and the "XYoff" endings.
    QCOMPARE(count(tag + QStringLiteral("*off")), 2);
}

// The columns hold placeholders, which join() expands against one fresh random code per row.
// stored is the code written to the row, typed is what the joiner sends, and found is whether a
// join must succeed.
void BackendTablesTest::join_data()
{
    QTest::addColumn<QString>("stored"); // {code}: a fresh random code
    QTest::addColumn<QString>("typed");  // {code} / {lower}: that code / in lower case
    QTest::addColumn<bool>("found");

    QTest::newRow("exact") << "{code}"
                           << "{code}" << true;
    QTest::newRow("stored in lower case") << "{lower}"
                                          << "{code}" << true;
    QTest::newRow("typed in lower case") << "{code}"
                                         << "{lower}" << true;
    QTest::newRow("unknown code") << "{code}"
                                  << "ZZZZZZZZZ" << false;
    QTest::newRow("leading blank") << "{code}"
                                   << " {code}" << false;
    QTest::newRow("trailing blank") << "{code}"
                                    << "{code} " << false;
    // If the join compared with LIKE, the first six characters of the code followed by '%' would
    // match. It must not.
    QTest::newRow("percent is no wildcard") << "{code}"
                                            << "{prefix}%" << false;
    // Under LIKE, each underscore stands for one character. The join must compare the text itself,
    // not a pattern.
    QTest::newRow("underscore is no wildcard") << "{code}"
                                               << "{prefix}__" << false;
    QTest::newRow("empty") << "{code}"
                           << "" << false;
    // {long} adds 60 X's after the code, so the typed text is the code's length plus 60
    // characters.
    QTest::newRow("over 64 characters") << "{code}"
                                        << "{code}{long}" << false;
}

// Stores a row under the expanded stored code, then lets a brand-new account join with the
// expanded typed code. A miss must give 404 PT404 with a fixed message and no membership. A hit
// must return the row exactly as a select shows it and create one editor membership.
void BackendTablesTest::join()
{
    QFETCH(QString, stored);
    QFETCH(QString, typed);
    QFETCH(bool, found);
    REQUIRE_BACKEND(m_client);

    const QString code = randomCode();
    // All placeholders expand against the same code, so stored and typed refer to one random
    // value. For example, {lower} gives that code in lower case.
    const auto expand = [&code](QString text) {
        text.replace(QLatin1String("{code}"), code);
        text.replace(QLatin1String("{lower}"), code.toLower());
        text.replace(QLatin1String("{prefix}"), code.left(6));
        text.replace(QLatin1String("{long}"), QString(60, QLatin1Char('X')));
        return text;
    };
    const QString yearId = newId();
    const QString rowId = createRow(yearId, expand(stored));
    // The joiner is brand new, so any membership seen below can only come from this join.
    NEW_ACCOUNT(joiner, m_client, QStringLiteral("joiner"));

    const Reply reply = m_client.join(expand(typed), joiner.accessToken);
    // Memberships are read right after the join, whatever its outcome, with the joiner's own
    // token.
    const Reply memberships = m_client.select(QStringLiteral("timeline_collaborators"), {}, joiner.accessToken);
    if (!found) {
        QCOMPARE(reply.status, 404);
        QCOMPARE(reply.code(), QStringLiteral("PT404"));
        QCOMPARE(reply.object().value("message").toString(), QStringLiteral("timeline not found"));
        QCOMPARE(memberships.array().size(), 0);
        return;
    }
    QVERIFY2(reply.status == 200, reply.describe());
    // The answer is the row as a select returns it.
    const Reply row = m_client.select(QStringLiteral("shared_timelines"), {{"id", "eq." + rowId}}, joiner.accessToken);
    QCOMPARE(row.array().size(), 1);
    // Whole objects are compared, so the join's answer must have the same keys, values and formats
    // as a select.
    QCOMPARE(reply.object(), row.array().first().toObject());
    QCOMPARE(QUuid::fromString(reply.object().value("timeline_id").toString()), QUuid::fromString(yearId));

    QCOMPARE(memberships.array().size(), 1);
    const QJsonObject membership = memberships.array().first().toObject();
    QCOMPARE(QUuid::fromString(membership.value("shared_timeline_id").toString()), QUuid::fromString(rowId));
    // Compared as text, not as QUuid: the server must return user_id spelled exactly like the
    // account's userId.
    QCOMPARE(membership.value("user_id").toString(), joiner.userId);
    QCOMPARE(membership.value("role").toString(), QStringLiteral("editor"));
}

// Joining is idempotent. A second join by the same account returns the same row and leaves the
// membership rows equal, field for field. The owner may join their own row and then holds one
// editor membership, however often they join.
void BackendTablesTest::joinTwiceAndOwnerJoin()
{
    REQUIRE_BACKEND(m_client);
    const QString code = randomCode();
    const QString rowId = createRow(newId(), code);
    // Reads the row's memberships afresh on every call, with the owner's token.
    const auto memberships = [&] {
        return m_client
            .select(QStringLiteral("timeline_collaborators"), {{"shared_timeline_id", "eq." + rowId}},
                    m_owner.accessToken)
            .array();
    };

    // Joining again changes nothing.
    QCOMPARE(m_client.join(code, m_other.accessToken).status, 200);
    const QJsonArray once = memberships();
    QCOMPARE(once.size(), 1);
    const Reply again = m_client.join(code, m_other.accessToken);
    QVERIFY2(again.status == 200, again.describe());
    QCOMPARE(QUuid::fromString(again.object().value("id").toString()), QUuid::fromString(rowId));
    QCOMPARE(memberships(), once);

    // The owner joining their own year gets one editor membership, once.
    QCOMPARE(m_client.join(code, m_owner.accessToken).status, 200);
    QCOMPARE(m_client.join(code, m_owner.accessToken).status, 200);
    int ownerRows = 0;
    for (const QJsonValue &value : memberships()) {
        if (value.toObject().value("user_id").toString() == m_owner.userId) {
            ++ownerRows;
            QCOMPARE(value.toObject().value("role").toString(), QStringLiteral("editor"));
        }
    }
    QCOMPARE(ownerRows, 1);
    // Two: one for the other account and one for the owner.
    QCOMPARE(memberships().size(), 2);
}

// Both inserts go through createRow, which stops the run on failure. So share codes that differ
// only in case may exist side by side. Of such rows, a spelling that matches none of them exactly
// must join the one with the earliest created_at, here January over May.
void BackendTablesTest::joinPicksTheOldestOfCaseVariants()
{
    REQUIRE_BACKEND(m_client);
    // Two rows whose codes differ only in case; a third spelling finds the older.
    const QString code = randomCode() + QStringLiteral("AB");
    // Ends in "aB". It differs in case from both "AB" (the newer row) and "ab" (the older row), so
    // neither row matches it exactly.
    const QString mixed = code.left(code.size() - 2) + QStringLiteral("aB");
    const QString newer = createRow(newId(), code, QStringLiteral("2024-05-01T00:00:00.000Z"));
    const QString older = createRow(newId(), code.toLower(), QStringLiteral("2024-01-01T00:00:00.000Z"));
    Q_UNUSED(newer);

    const Reply reply = m_client.join(mixed, m_other.accessToken);
    QVERIFY2(reply.status == 200, reply.describe());
    QCOMPARE(QUuid::fromString(reply.object().value("id").toString()), QUuid::fromString(older));
    // An exact spelling wins over age.
    QCOMPARE(QUuid::fromString(m_client.join(code, m_other.accessToken).object().value("id").toString()),
             QUuid::fromString(newer));
}

// Inserts a row whose body leaves share_code out, and checks the server's own formats in the
// insert answer. The id is lower-cased. created_at "…09:30:00.120Z" comes back as
// "…09:30:00.12+00:00". year is a JSON number. The unsent share_code is null. Ten keys come back
// in all.
void BackendTablesTest::rowsComeBackInTheServerFormats()
{
    REQUIRE_BACKEND(m_client);
    const QString yearId = newId();
    const QString rowId = newId();
    const Reply reply = m_client.insert(QStringLiteral("shared_timelines"),
                                        sharedRowBody(rowId, yearId, m_owner.userId), m_owner.accessToken);
    QVERIFY2(reply.status == 201, reply.describe());
    const QJsonObject row = reply.array().first().toObject();
    // Ids in lower case, timestamps with trailing zeros dropped and an offset,
    // integers as numbers, an unset code as null.
    QCOMPARE(row.value("id").toString(), rowId.toLower());
    QCOMPARE(row.value("owner_id").toString(), m_owner.userId);
    QCOMPARE(row.value("created_at").toString(), QStringLiteral("2024-03-04T09:30:00.12+00:00"));
    QVERIFY(row.value("year").isDouble());
    QCOMPARE(row.value("year").toInt(), 2024);
    QVERIFY(row.value("share_code").isNull());
    QCOMPARE(row.value("is_public").toBool(), false);
    QCOMPARE(row.keys().size(), 10);

    // Lower- and upper-case ids find the same row.
    for (const QString &id : {rowId.toLower(), rowId.toUpper()})
        QCOMPARE(m_client.select(QStringLiteral("shared_timelines"), {{"id", "eq." + id}}, m_owner.accessToken)
                     .array()
                     .size(),
                 1);
}

// The last argument, true, asks for one object instead of an array. A match comes back as that
// object. No match gives 406 PGRST116. An insert of two rows with that flag is refused, and
// neither row remains.
void BackendTablesTest::oneObjectForm()
{
    REQUIRE_BACKEND(m_client);
    const QString rowId = newId();
    const Reply inserted = m_client.insert(QStringLiteral("shared_timelines"),
                                           sharedRowBody(rowId, newId(), m_owner.userId), m_owner.accessToken, true);
    QVERIFY2(inserted.status == 201, inserted.describe());
    QVERIFY(inserted.json().isObject());
    QCOMPARE(inserted.object().value("id").toString(), rowId.toLower());

    const Reply one =
        m_client.select(QStringLiteral("shared_timelines"), {{"id", "eq." + rowId}}, m_owner.accessToken, true);
    QVERIFY2(one.status == 200, one.describe());
    // The single-object select must equal the object the insert returned, so both paths share one
    // format.
    QCOMPARE(one.object(), inserted.object());

    const Reply none =
        m_client.select(QStringLiteral("shared_timelines"), {{"id", "eq." + newId()}}, m_owner.accessToken, true);
    QCOMPARE(none.status, 406);
    QCOMPARE(none.code(), QStringLiteral("PGRST116"));

    // Two rows asked as one object: refused, and the insert is undone.
    const QString a = newId(), b = newId();
    const Reply two = m_client.insert(
        QStringLiteral("shared_timelines"),
        QJsonArray{sharedRowBody(a, newId(), m_owner.userId), sharedRowBody(b, newId(), m_owner.userId)},
        m_owner.accessToken, true);
    QCOMPARE(two.status, 406);
    QCOMPARE(two.code(), QStringLiteral("PGRST116"));
    // Checked without the flag: an empty array shows that both rows were rolled back, not only
    // one.
    QCOMPARE(m_client.select(QStringLiteral("shared_timelines"), {{"id", inList({a, b})}}, m_owner.accessToken)
                 .array()
                 .size(),
             0);
}

// An upsert changes only the columns it sends. Leaving notes and image_data out keeps their stored
// values, and sending them as null clears them. Three upserts with one id still leave one row.
void BackendTablesTest::upsertMergesOnlySentColumns()
{
    REQUIRE_BACKEND(m_client);
    const QString yearId = newId();
    createRow(yearId);
    const QString cardId = newId();
    // Filters by the lower-case id, the form in which the server returns ids.
    const QueryItems filter{{"id", "eq." + cardId.toLower()}};

    const Reply created =
        m_client.upsert(QStringLiteral("sync_cards"), cardBody(cardId, yearId, m_owner.userId), m_owner.accessToken);
    // Any 2xx passes, so the check does not depend on which success status an upsert that creates
    // a row returns.
    QVERIFY2(created.status / 100 == 2, created.describe());

    // Without notes and image_data the stored ones stay.
    QJsonObject partial = cardBody(cardId, yearId, m_owner.userId);
    partial.remove("notes");
    partial.remove("image_data");
    // The week changes, so the partial upsert visibly updates the columns it does send.
    partial.insert("week", 11);
    QVERIFY(m_client.upsert(QStringLiteral("sync_cards"), partial, m_owner.accessToken).status / 100 == 2);
    QJsonObject card =
        m_client.select(QStringLiteral("sync_cards"), filter, m_owner.accessToken).array().first().toObject();
    QCOMPARE(card.value("week").toInt(), 11);
    QCOMPARE(card.value("notes").toString(), QStringLiteral("notes"));
    QCOMPARE(card.value("image_data").toString(), QStringLiteral("/9j/4AAQ"));

    // null clears them.
    QJsonObject cleared = cardBody(cardId, yearId, m_owner.userId);
    cleared.insert("notes", QJsonValue::Null);
    cleared.insert("image_data", QJsonValue::Null);
    QVERIFY(m_client.upsert(QStringLiteral("sync_cards"), cleared, m_owner.accessToken).status / 100 == 2);
    card = m_client.select(QStringLiteral("sync_cards"), filter, m_owner.accessToken).array().first().toObject();
    QVERIFY(card.value("notes").isNull());
    QVERIFY(card.value("image_data").isNull());
    // The three upserts used the same id and merged into one row.
    QCOMPARE(m_client.select(QStringLiteral("sync_cards"), filter, m_owner.accessToken).array().size(), 1);
}

// A large read is streamed; readers that hang up after the first bytes (more of
// them than the server has database connections) leave the server as it was:
// the next reader gets every row whole.
void BackendTablesTest::readersThatLeaveMidAnswerCostNothing()
{
    // Four cards, each with a picture of about 4 MiB, make an answer of about 16 MiB. Twelve raw
    // readers take only the response head and then abort. A normal select must afterwards still
    // return all four cards, each with its picture at full length.
    REQUIRE_BACKEND(m_client);
    const QString yearId = newId();
    createRow(yearId);
    // 3 MiB of one repeated byte, Base64-encoded: 3 × 1024 × 1024 / 3 × 4 = 4,194,304 characters
    // per card.
    const QByteArray picture = QByteArray(3 * 1024 * 1024, char(0x5C)).toBase64();
    QSet<QString> ids;
    for (int i = 0; i < 4; ++i) {
        const QString cardId = newId();
        QJsonObject body = cardBody(cardId, yearId, m_owner.userId);
        body.insert("image_data", QString::fromLatin1(picture));
        const Reply stored = m_client.upsert(QStringLiteral("sync_cards"), body, m_owner.accessToken);
        QVERIFY2(stored.status / 100 == 2, stored.describe());
        // Lower-case ids, as the server returns them, so the two sets compare directly.
        ids.insert(cardId.toLower());
    }

    const QUrl base(QString::fromUtf8(qgetenv("PLENWICK_TEST_BACKEND_URL")));
    // A raw HTTP/1.1 request, so the socket can be dropped in the middle of the body. It carries
    // the same anon key and bearer token as the other requests, and ends with the blank line.
    const QByteArray request = "GET /rest/v1/sync_cards?select=*&timeline_id=eq." + yearId.toLower().toLatin1()
        + " HTTP/1.1\r\nHost: localhost\r\napikey: " + m_client.anonKey() + "\r\nAuthorization: Bearer "
        + m_owner.accessToken.toLatin1() + "\r\n\r\n";
    for (int i = 0; i < 12; ++i) {
        QTcpSocket socket;
        socket.connectToHost(base.host(), quint16(base.port()));
        QVERIFY(socket.waitForConnected(10000));
        socket.write(request);
        QByteArray head;
        // Reads until the end of the head, or until 30 seconds pass with no data. head may also
        // hold the first bytes of the body.
        while (!head.contains("\r\n\r\n") && socket.waitForReadyRead(30000))
            head += socket.read(4096);
        QVERIFY2(head.startsWith("HTTP/1.1 200 "), head.left(200).constData());
        // A chunked answer shows that the rows are streamed instead of being sent with a
        // Content-Length known up front.
        QVERIFY2(head.toLower().contains("transfer-encoding: chunked"), head.constData());
        // abort drops the connection at once, without reading the rest of the body.
        socket.abort();
    }

    const Reply all =
        m_client.select(QStringLiteral("sync_cards"), {{"timeline_id", "eq." + yearId.toLower()}}, m_owner.accessToken);
    QVERIFY2(all.status == 200, all.describe().left(300));
    QSet<QString> received;
    for (const QJsonValue &row : all.array()) {
        // Every picture must arrive whole: 4,194,304 characters, the same as picture.size().
        QCOMPARE(row.toObject().value("image_data").toString().size(), picture.size());
        received.insert(row.toObject().value("id").toString());
    }
    // Set equality: every stored card came back, and no card of any other year did.
    QCOMPARE(received, ids);
}

// Seven cards are read in pages of three. Each page asks for ids greater than the last id seen, so
// the pages come in sizes 3, 3 and 1. The loop ends on the first page shorter than three. With six
// cards, a final empty page would end it, giving sizes 3, 3 and 0.
void BackendTablesTest::keysetPagesComeInIdOrder()
{
    REQUIRE_BACKEND(m_client);
    const QString yearId = newId();
    createRow(yearId);
    QStringList ids;
    for (int i = 0; i < 7; ++i) {
        const QString cardId = newId();
        const Reply stored =
            m_client.upsert(QStringLiteral("sync_cards"), cardBody(cardId, yearId, m_owner.userId), m_owner.accessToken);
        QVERIFY2(stored.status / 100 == 2, stored.describe());
        ids.append(cardId.toLower());
    }
    // Sorted as strings. The test expects the server's id order to equal this order of the
    // lower-case ids.
    ids.sort();
    const auto idsOf = [](const Reply &reply) {
        QStringList found;
        for (const QJsonValue &row : reply.array())
            found.append(row.toObject().value("id").toString());
        return found;
    };

    // Pages of three after the last id seen, as the program asks for them.
    QStringList paged;
    QList<qsizetype> sizes;
    QString last;
    while (true) {
        QueryItems query{{"timeline_id", "eq." + yearId.toLower()}, {"order", "id.asc"}, {"limit", "3"}};
        if (!last.isEmpty())
            query.append({"id", "gt." + last});
        const Reply page = m_client.select(QStringLiteral("sync_cards"), query, m_owner.accessToken);
        QVERIFY2(page.status == 200, page.describe());
        const QStringList found = idsOf(page);
        sizes.append(found.size());
        paged += found;
        if (found.size() < 3)
            break;
        last = found.last();
    }
    QCOMPARE(paged, ids);
    QCOMPARE(sizes, (QList<qsizetype>{3, 3, 1}));

    // Descending order with an offset; a limit of 0 gives no rows.
    const Reply tail = m_client.select(QStringLiteral("sync_cards"),
                                       {{"timeline_id", "eq." + yearId.toLower()}, {"order", "id.desc"},
                                        {"offset", "5"}},
                                       m_owner.accessToken);
    // Descending, seven ids, skip five: the two smallest are left, largest first, so ids[1] then
    // ids[0].
    QCOMPARE(idsOf(tail), (QStringList{ids[1], ids[0]}));
    // A limit of 0 must give an empty array, not every row.
    QCOMPARE(m_client
                 .select(QStringLiteral("sync_cards"), {{"timeline_id", "eq." + yearId.toLower()}, {"limit", "0"}},
                         m_owner.accessToken)
                 .array()
                 .size(),
             0);
}

// A year may have only one shared row, and share codes are unique. Both conflicts must answer 409
// with 23505. A card for a year with no shared row is refused, either by the access rules (403,
// 42501) or by the reference check (409, 23503). Either refusal passes.
void BackendTablesTest::uniqueAndForeignKeyConflicts()
{
    REQUIRE_BACKEND(m_client);
    const QString yearId = newId();
    const QString code = randomCode();
    createRow(yearId, code);

    // A second shared row for the same year, and a taken share code.
    const Reply sameYear = m_client.insert(QStringLiteral("shared_timelines"),
                                           sharedRowBody(newId(), yearId, m_other.userId), m_other.accessToken);
    QCOMPARE(sameYear.status, 409);
    QCOMPARE(sameYear.code(), QStringLiteral("23505"));
    const QString otherRow = newId();
    // The other account's own insert must succeed, so the refusal that follows is caused only by
    // the taken code.
    QCOMPARE(m_client
                 .insert(QStringLiteral("shared_timelines"), sharedRowBody(otherRow, newId(), m_other.userId),
                         m_other.accessToken)
                 .status,
             201);
    const Reply takenCode = m_client.update(QStringLiteral("shared_timelines"), {{"id", "eq." + otherRow}},
                                            {{"share_code", code}}, m_other.accessToken);
    QCOMPARE(takenCode.status, 409);
    QCOMPARE(takenCode.code(), QStringLiteral("23505"));

    // A card for a year nobody shared: refused before it could be stored.
    const Reply orphan =
        m_client.upsert(QStringLiteral("sync_cards"), cardBody(newId(), newId(), m_owner.userId), m_owner.accessToken);
    QVERIFY2(orphan.status == 403 || orphan.status == 409, orphan.describe());
    QVERIFY(orphan.code() == QLatin1String("42501") || orphan.code() == QLatin1String("23503"));
}

// Each row gives a method, a path under /rest/v1/, the query, the raw body and the status and
// error code the request must get.
void BackendTablesTest::malformedRequests_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query"); // name=value pairs joined by '|'
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");

    QTest::newRow("update without filter") << QByteArray("PATCH") << "sync_cards"
                                           << "" << QByteArray(R"({"week":1})") << 400 << "21000";
    QTest::newRow("delete without filter") << QByteArray("DELETE") << "shared_timelines"
                                           << "" << QByteArray() << 400 << "21000";
    QTest::newRow("unknown column in body")
        << QByteArray("POST") << "sync_cards"
        << "" << QByteArray(R"({"id":"6F1C0A2B-0000-4000-8000-000000000000","nope":1})") << 400 << "PGRST204";
    QTest::newRow("body not an object") << QByteArray("POST") << "sync_cards"
                                        << "" << QByteArray("42") << 400 << "PGRST102";
    QTest::newRow("body not JSON") << QByteArray("PATCH") << "sync_cards"
                                   << "id=eq.x" << QByteArray("{") << 400 << "PGRST102";
    // A column name holding a quote and an SQL comment must be looked up as a name, and fails as
    // an unknown column.
    QTest::newRow("unknown filter column") << QByteArray("GET") << "sync_cards"
                                           << "id\" or true --=eq.1" << QByteArray() << 400 << "42703";
    QTest::newRow("unknown operator") << QByteArray("GET") << "sync_cards"
                                      << "id=lt.1" << QByteArray() << 400 << "PGRST100";
    QTest::newRow("limit not a number") << QByteArray("GET") << "sync_cards"
                                        << "limit=1;drop" << QByteArray() << 400 << "PGRST100";
    QTest::newRow("negative offset") << QByteArray("GET") << "sync_cards"
                                     << "offset=-1" << QByteArray() << 400 << "PGRST100";
    QTest::newRow("order by unknown column") << QByteArray("GET") << "sync_cards"
                                             << "order=id\" desc" << QByteArray() << 400 << "42703";
    QTest::newRow("order with unknown direction") << QByteArray("GET") << "sync_cards"
                                                  << "order=id.sideways" << QByteArray() << 400 << "PGRST100";
    QTest::newRow("limit on a delete") << QByteArray("DELETE") << "sync_cards"
                                       << "id=eq.6F1C0A2B-0000-4000-8000-000000000000|limit=1" << QByteArray() << 400
                                       << "PGRST100";
    QTest::newRow("bad in-list") << QByteArray("GET") << "sync_cards"
                                 << "id=in.(\"a" << QByteArray() << 400 << "PGRST100";
    QTest::newRow("bad UUID") << QByteArray("GET") << "sync_cards"
                              << "id=eq.not-a-uuid" << QByteArray() << 400 << "22P02";
    QTest::newRow("bad timestamp") << QByteArray("GET") << "sync_cards"
                                   << "timestamp=eq.2024-13-01" << QByteArray() << 400 << "22008";
    // arg puts a NUL character between 'A' and 'B' in the filter value.
    QTest::newRow("NUL byte in a value") << QByteArray("GET") << "shared_timelines"
                                         << QStringLiteral("share_code=eq.A%1B").arg(QChar(0)) << QByteArray() << 400
                                         << "22021";
    QTest::newRow("unknown table") << QByteArray("GET") << "users"
                                   << "" << QByteArray() << 404 << "PGRST205";
    // A function the API does not expose answers 404 PGRST202.
    QTest::newRow("unknown function") << QByteArray("POST") << "rpc/gen_salt"
                                      << "" << QByteArray(R"({"code":"x"})") << 404 << "PGRST202";
    // The join function called with only a share_code argument is not found either, and answers
    // like an unknown function.
    QTest::newRow("join with other arguments") << QByteArray("POST") << "rpc/join_shared_timeline"
                                               << "" << QByteArray(R"({"share_code":"x"})") << 404 << "PGRST202";
}

// Splits the query into pairs at '|' and each pair at its first '='. For example, "id=in.(\"a"
// gives the name id and the value in.("a. The request is sent as given, and the error must carry
// exactly the expected status and code.
void BackendTablesTest::malformedRequests()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QString, query);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, code);
    REQUIRE_BACKEND(m_client);

    QueryItems items;
    for (const QString &pair : query.split(QLatin1Char('|'), Qt::SkipEmptyParts))
        items.append({pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1)});
    const Reply reply = m_client.send(method, QStringLiteral("/rest/v1/") + path, items, body, m_owner.accessToken);
    QVERIFY2(reply.status == status, reply.describe());
    QCOMPARE(reply.code(), code);
    QStringList keys = reply.object().keys();
    // QJsonObject lists its keys sorted, so this requires exactly these four keys and no others.
    QCOMPARE(keys, (QStringList{"code", "details", "hint", "message"}));
}

// Expired tokens and tokens issued in the future must give PGRST303. Bad signatures, alg none, an
// anon role and garbage must give PGRST301. A properly minted token gets 200 and no error code.
void BackendTablesTest::tokens_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");

    QTest::newRow("expired") << "expired" << 401 << "PGRST303";
    QTest::newRow("issued in the future") << "future" << 401 << "PGRST303";
    QTest::newRow("wrong signature") << "forged" << 401 << "PGRST301";
    QTest::newRow("alg none") << "none" << 401 << "PGRST301";
    QTest::newRow("role anon") << "anon-role" << 401 << "PGRST301";
    QTest::newRow("garbage") << "garbage" << 401 << "PGRST301";
    QTest::newRow("valid, minted") << "valid" << 200 << "";
}

// Starts from claims valid for ten minutes, signed with HS256 and the backend's secret. Each kind
// breaks exactly one thing: a claim, the secret or the algorithm. The result is then read from one
// select.
void BackendTablesTest::tokens()
{
    QFETCH(QString, kind);
    QFETCH(int, status);
    QFETCH(QString, code);
    REQUIRE_BACKEND(m_client);

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QJsonObject claims{{"sub", m_owner.userId},  {"role", "authenticated"},
                       {"aud", "authenticated"}, {"iat", now},
                       {"exp", now + 600},       {"session_id", QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    // Signing with this secret is what makes the "valid" row succeed. "forged" swaps in another
    // secret of similar length.
    QByteArray secret = Client::jwtSecret();
    QByteArray alg = "HS256";
    if (kind == QLatin1String("expired"))
        claims.insert("exp", now - 1);
    else if (kind == QLatin1String("future"))
        claims.insert("iat", now + 3600);
    else if (kind == QLatin1String("forged"))
        secret = "some other secret of sufficient length";
    else if (kind == QLatin1String("none"))
        alg = "none";
    else if (kind == QLatin1String("anon-role"))
        claims.insert("role", "anon");
    // "not.a.token" has the three dot-separated parts of a token but cannot be decoded.
    const QString token = kind == QLatin1String("garbage") ? QStringLiteral("not.a.token")
                                                           : QString::fromLatin1(mintToken(claims, secret, alg));

    const Reply reply = m_client.select(QStringLiteral("shared_timelines"), {}, token);
    QVERIFY2(reply.status == status, reply.describe());
    // On success code() is compared with "", so a 200 must carry no error code.
    QCOMPARE(reply.code(), code);
}

// A main without a GUI application, still with the event loop that QNetworkAccessManager and
// QTRY_VERIFY need.
QTEST_GUILESS_MAIN(BackendTablesTest)
#include "tst_backend_tables.moc"
