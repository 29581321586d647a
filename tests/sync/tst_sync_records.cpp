// Coding of the backend records, timestamps, query strings, configuration and error
// answers: everything the gateway reads or writes without a network.
#include "AuthSession.h"
#include "BackendConfiguration.h"
#include "BackendErrors.h"
#include "BackendTimestamp.h"
#include "CardRowsDecoder.h"
#include "DepthLimitedJson.h"
#include "QueryEncoding.h"
#include "SharedTimeline.h"
#include "SupabaseError.h"
#include "SupabaseManager.h"
#include "SyncCard.h"
#include "TestSupport.h"
#include "TimelineCollaborator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTest>

namespace {

// An invalid or non-object text parses to a null document, whose object() is empty, so a bad
// literal here shows up as failed field reads.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// The row mixes a lower-case id with an upper-case timeline_id, carries a two-digit fraction in
// created_at, a null share_code and an unknown extra key, all of which the decoder must accept.
const char *kTimelineRow =
    R"({"id":"6f1c2e4a-0000-4000-8000-000000000001","timeline_id":"6F1C2E4A-0000-4000-8000-000000000002",
 "name":"Our year","year":2024,"language":"da","owner_id":"6f1c2e4a-0000-4000-8000-000000000003","is_public":false,
 "share_code":null,"created_at":"2024-03-04T09:30:00.12+00:00","updated_at":"2024-03-04T09:30:00+00:00","extra":1})";

// Notes and image_data are null here, so tests can replace the literal text "\"image_data\":null"
// to put a picture in; last_modified uses a Z zone with a one-digit fraction.
const char *kCardRow =
    R"({"id":"6f1c2e4a-0000-4000-8000-00000000000a","timeline_id":"6f1c2e4a-0000-4000-8000-000000000002",
 "week":1,"year":2024,"timestamp":"2024-12-30T10:00:00+00:00","notes":null,"image_data":null,
 "last_modified_by":"6f1c2e4a-0000-4000-8000-000000000003","last_modified":"2024-12-30T10:00:01.5Z"})";

// The message with which the card-rows reader refuses an answer, if it does.
std::optional<QString> cardRowsError(const QByteArray &answer)
{
    try {
        CardRowsDecoder::decode(QByteArray(answer));
    } catch (const SupabaseError &error) {
        return error.message();
    }
    return std::nullopt;
}

} // namespace

class TestSyncRecords : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    // Each row gives a text and the UTC form it must write back with exactly three fraction
    // digits; an empty utc means read must refuse it.
    void timestampReader_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("utc"); // empty: rejected
        const QString at0930 = QStringLiteral("2024-03-04T09:30:00.000Z");
        // Extra fraction digits are cut, not rounded: .123456 becomes .123, and in the nine-digit
        // row .018575157 becomes .018 rather than .019.
        QTest::newRow("micro") << "2024-03-04T09:30:00.123456+00:00"
                               << "2024-03-04T09:30:00.123Z";
        QTest::newRow("no fraction") << "2024-03-04T09:30:00+00:00" << at0930;
        QTest::newRow("one digit") << "2024-03-04T09:30:00.1+00:00"
                                   << "2024-03-04T09:30:00.100Z";
        // The offset is subtracted: 15:00:00.5 at +05:30 is 09:30:00.500 UTC.
        QTest::newRow("+05:30") << "2024-03-04T15:00:00.5+05:30"
                                << "2024-03-04T09:30:00.500Z";
        // Offsets are accepted without a colon and as hours alone, both giving 09:30 UTC here.
        QTest::newRow("-0500") << "2024-03-04T04:30:00-0500" << at0930;
        QTest::newRow("+02") << "2024-03-04T11:30:00+02" << at0930;
        // Crossing midnight: 23:30 at -10:00 adds ten hours and lands on 09:30 the next day.
        QTest::newRow("day before") << "2024-03-03T23:30:00-10:00" << at0930;
        // Subtracting 05:30 from 05:29:59.999 on the first of January moves back across the year
        // boundary to the last millisecond of the previous year.
        QTest::newRow("year before") << "2025-01-01T05:29:59.999+05:30"
                                     << "2024-12-31T23:59:59.999Z";
        // A text without a zone is read as UTC, not local time.
        QTest::newRow("no zone") << "2024-03-04T09:30:00.123456"
                                 << "2024-03-04T09:30:00.123Z";
        QTest::newRow("nine digits") << "2022-03-30T10:33:41.018575157Z"
                                     << "2022-03-30T10:33:41.018Z";
        QTest::newRow("leap day") << "2024-02-29T12:00:00Z"
                                  << "2024-02-29T12:00:00.000Z";
        // Each rejected text breaks one rule: no 29 February in 2023, month 13, hour 24, date
        // only, no seconds, a dot without digits, ten fraction digits, a one-digit offset hour, a
        // space separator, trailing text, empty text, second 60, offset hour 24 and offset minute
        // 60.
        for (const char *bad : {"2023-02-29T12:00:00Z", "2024-13-01T00:00:00Z", "2024-03-04T24:00:00Z", "2024-03-04",
                                "2024-03-04T09:30Z", "2024-03-04T09:30:00.Z", "2024-03-04T09:30:00.1234567890Z",
                                "2024-03-04T09:30:00+5:30", "2024-03-04 09:30:00Z", "2024-03-04T09:30:00Zx", "",
                                "2024-03-04T09:30:60Z", "2024-03-04T09:30:00+24:00", "2024-03-04T09:30:00+05:60"})
            QTest::newRow(bad[0] ? bad : "empty") << QString::fromLatin1(bad) << QString();
    }
    void timestampReader()
    {
        QFETCH(QString, text);
        QFETCH(QString, utc);
        const auto read = BackendTimestamp::read(text);
        if (utc.isEmpty()) {
            QVERIFY2(!read, qPrintable(text));
            return;
        }
        QVERIFY2(read, qPrintable(text));
        // A read value must carry the UTC time spec itself, not just a matching instant.
        QCOMPARE(read->timeSpec(), Qt::UTC);
        QCOMPARE(BackendTimestamp::write(*read), utc);
    }

    void timestampWriter()
    {
        // 1709544600123 ms since the epoch is 2024-03-04T09:30:00.123Z, the same instant the
        // reader tests use.
        QCOMPARE(BackendTimestamp::write(QDateTime::fromMSecsSinceEpoch(1709544600123, Qt::UTC)),
                 QStringLiteral("2024-03-04T09:30:00.123Z"));
        // A value at +01:00 is converted before writing: 10:30 local becomes 09:30:00.000Z.
        QCOMPARE(BackendTimestamp::write(QDateTime(QDate(2024, 3, 4), QTime(10, 30), Qt::OffsetFromUTC, 3600)),
                 QStringLiteral("2024-03-04T09:30:00.000Z"));
        // Reading microseconds keeps whole milliseconds only, so the .123456 text gives back
        // exactly the ...123 ms number.
        QCOMPARE(BackendTimestamp::read(QStringLiteral("2024-03-04T09:30:00.123456+00:00"))->toMSecsSinceEpoch(),
                 1709544600123);
    }

    void sharedTimelineCoding()
    {
        const SharedTimeline row = SharedTimeline::fromJson(object(kTimelineRow));
        // QUuid comparison ignores case, so the lower-case id in the row matches this upper-case
        // form.
        QCOMPARE(row.id, QUuid::fromString(QStringLiteral("6F1C2E4A-0000-4000-8000-000000000001")));
        QCOMPARE(row.year, 2024);
        QVERIFY(!row.shareCode);
        // The two-digit fraction .12 is 120 ms, not 12.
        QCOMPARE(row.createdAt.toMSecsSinceEpoch() % 1000, 120);

        // Written with upper-case ids and without a share_code key while it has none.
        QJsonObject written = row.toJson();
        // A null share_code is left out of the written object instead of being written as null.
        QVERIFY(!written.contains(QStringLiteral("share_code")));
        QCOMPARE(written.value(QStringLiteral("id")).toString(),
                 QStringLiteral("6F1C2E4A-0000-4000-8000-000000000001"));
        // Timestamps are written back through the UTC writer, three digits and a Z.
        QCOMPARE(written.value(QStringLiteral("created_at")).toString(), QStringLiteral("2024-03-04T09:30:00.120Z"));
        SharedTimeline coded = row;
        coded.shareCode = QStringLiteral("AB12CD34");
        // A present share code survives a write and read.
        QCOMPARE(SharedTimeline::fromJson(coded.toJson()).shareCode, coded.shareCode);

        // Equal and hashed by the row id alone.
        SharedTimeline renamed = row;
        renamed.name = QStringLiteral("Other");
        renamed.year = 1999;
        QVERIFY(renamed == row);
        // Because equality and hash use only the id, the set keeps one of the two rows.
        QCOMPARE(QSet<SharedTimeline>({row, renamed}).size(), 1);
    }

    void syncCardCoding()
    {
        const SyncCard card = SyncCard::fromJson(object(kCardRow));
        // A null notes or image_data reads as an empty optional, which toJson then omits.
        QVERIFY(!card.notes);
        QVERIFY(!card.imageData);
        QCOMPARE(card.week, 1);
        QJsonObject written = card.toJson();
        QVERIFY(!written.contains(QStringLiteral("notes")));
        QVERIFY(!written.contains(QStringLiteral("image_data")));
        SyncCard withEmpty = card;
        // An empty notes text is present, unlike an absent one, and must be written as "" rather
        // than dropped.
        withEmpty.notes = QString();
        // imageData holds the base64 text as it stands in the row; the round trip below gives back
        // the same text, not decoded bytes.
        withEmpty.imageData = QByteArray("/9j/4AAQ");
        written = withEmpty.toJson();
        QCOMPARE(written.value(QStringLiteral("notes")), QJsonValue(QString()));
        const SyncCard back = SyncCard::fromJson(written);
        QCOMPARE(back.notes, std::optional<QString>(QString()));
        QCOMPARE(back.imageData, std::optional<QByteArray>(QByteArray("/9j/4AAQ")));
    }

    // The upsert body is the row's JSON with null for what is absent, whichever
    // way the picture is written into it.
    void syncCardUpsertBody_data()
    {
        QTest::addColumn<std::optional<QString>>("notes");
        QTest::addColumn<std::optional<QByteArray>>("picture");
        // 3000 bytes encode to 4000 base64 characters, large enough to exercise a long picture
        // value.
        const QByteArray base64 = QByteArray(3000, char(0xA7)).toBase64();
        QTest::newRow("plain base64") << std::optional<QString>(QStringLiteral("week one"))
                                      << std::optional<QByteArray>(base64);
        QTest::newRow("line breaks") << std::optional<QString>(QStringLiteral("a \"quoted\" \\ note\n\u00e9"))
                                     << std::optional<QByteArray>(base64.left(76) + "\r\n" + base64.mid(76));
        // A quote and brace in the picture would end the string and open a new key if copied
        // unescaped into the body.
        QTest::newRow("quote in picture") << std::optional<QString>() << std::optional<QByteArray>("ab\"},\"x\":\"");
        // Present but empty values stay in the body as empty strings, not nulls.
        QTest::newRow("empty picture") << std::optional<QString>(QString()) << std::optional<QByteArray>(QByteArray());
        QTest::newRow("nothing") << std::optional<QString>() << std::optional<QByteArray>();
    }
    void syncCardUpsertBody()
    {
        QFETCH(std::optional<QString>, notes);
        QFETCH(std::optional<QByteArray>, picture);
        SyncCard card = SyncCard::fromJson(object(kCardRow));
        card.notes = notes;
        card.imageData = picture;
        // toJson leaves out absent fields, so the expected body adds explicit nulls for them: the
        // upsert body names every column.
        QJsonObject expected = card.toJson();
        if (!notes)
            expected.insert(QStringLiteral("notes"), QJsonValue::Null);
        if (!picture)
            expected.insert(QStringLiteral("image_data"), QJsonValue::Null);
        QJsonParseError error;
        // The body comes in parts that are joined into one byte array; it has to parse as a single
        // JSON object equal to the expected one.
        const QJsonDocument body = QJsonDocument::fromJson(card.upsertBodyParts().join(), &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(body.object(), expected);
    }

    // Untrusted rows: one bad field fails the record with a clear message. The
    // reader of a year's card rows leaves such a row out, naming its id, and keeps
    // the others, so that one bad row does not block the year's pull.
    void badRows_data()
    {
        QTest::addColumn<QString>("key");
        // An Undefined value means the key is removed from the row instead of set.
        QTest::addColumn<QJsonValue>("value"); // Undefined: key removed
        QTest::addColumn<QString>("message");
        QTest::newRow("null timestamp") << "timestamp" << QJsonValue(QJsonValue::Null) << "\"timestamp\" is null";
        // A five-digit year fails with the timestamp text in the message.
        QTest::newRow("five-digit year") << "timestamp" << QJsonValue(QStringLiteral("20000-03-05T10:00:00+00:00"))
                                         << "Invalid date format: 20000-03-05T10:00:00+00:00";
        QTest::newRow("missing id") << "id" << QJsonValue(QJsonValue::Undefined) << "missing key \"id\"";
        QTest::newRow("bad uuid") << "timeline_id" << QJsonValue(QStringLiteral("6f1c2e4a-zzzz")) << "not a UUID";
        // The braced form is refused even though QUuid::fromString itself accepts braces.
        QTest::newRow("braced uuid") << "id" << QJsonValue(QStringLiteral("{6f1c2e4a-0000-4000-8000-00000000000a}"))
                                     << "not a UUID";
        QTest::newRow("week as text") << "week" << QJsonValue(QStringLiteral("1")) << "\"week\" is not a number";
        // A JSON number with a fraction is not taken as an integer year.
        QTest::newRow("fractional year") << "year" << QJsonValue(2024.5) << "not an integer";
        QTest::newRow("date only") << "last_modified" << QJsonValue(QStringLiteral("2024-12-30"))
                                   << "Invalid date format: 2024-12-30";
        QTest::newRow("notes number") << "notes" << QJsonValue(5) << "\"notes\" is not a text";
        QTest::newRow("picture not base64") << "image_data" << QJsonValue(QStringLiteral("<b>")) << "not base64";
        // A quote and markup inside the picture text still fail as not base64.
        QTest::newRow("picture escaped markup")
            << "image_data" << QJsonValue(QStringLiteral("/9j/\"<b>")) << "not base64";
        QTest::newRow("picture as number") << "image_data" << QJsonValue(5) << "\"image_data\" is not a text";
    }
    void badRows()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QString, message);
        // The row is kCardRow with one key replaced or removed, so exactly one field is bad.
        QJsonObject row = object(kCardRow);
        if (value.isUndefined())
            row.remove(key);
        else
            row.insert(key, value);
        try {
            SyncCard::fromJson(row);
            QFAIL("decoded a bad row");
        } catch (const SupabaseError &error) {
            // Every bad field gives the invalidResponse case; the row's message holds the field's
            // own text.
            QCOMPARE(error.errorCase(), SupabaseError::Case::invalidResponse);
            QVERIFY2(error.message().contains(message), qPrintable(error.message()));
        }

        // Between two good rows, the bad one is left out with a line naming it.
        QJsonObject before = object(kCardRow);
        // The first good row gets its own id and a small picture, to check that a good row's
        // picture is kept beside a skipped one.
        before.insert(QStringLiteral("id"), QStringLiteral("6f1c2e4a-0000-4000-8000-0000000000b1"));
        before.insert(QStringLiteral("image_data"), QStringLiteral("QUJD"));
        QJsonObject after = object(kCardRow);
        after.insert(QStringLiteral("id"), QStringLiteral("6f1c2e4a-0000-4000-8000-0000000000b2"));
        PlenwickTest::LogCapture log;
        const QList<SyncCard> cards = CardRowsDecoder::decode(
            QJsonDocument(QJsonArray{before, row, after}).toJson(QJsonDocument::Compact));
        QCOMPARE(cards.size(), 2);
        QCOMPARE(cards[0].id, QUuid::fromString(before.value(QStringLiteral("id")).toString()));
        QCOMPARE(cards[0].imageData, std::optional<QByteArray>("QUJD"));
        QCOMPARE(cards[1].id, QUuid::fromString(after.value(QStringLiteral("id")).toString()));
        // The log names the bad row by its upper-cased id when the id is a 36-character string; a
        // missing id reads as an empty string and the braced id has 38 characters, so both are
        // logged as without a readable id.
        const QString named = row.value(QStringLiteral("id")).toString().size() == 36
            ? row.value(QStringLiteral("id")).toString().toUpper()
            : QStringLiteral("without a readable id");
        // The skip line must appear exactly once, and the field's message must be in the log as
        // well.
        QCOMPARE(log.count(QStringLiteral("[SupabaseManager] ❌ Skipping card row ") + named + ": "), 1);
        QVERIFY2(log.contains(message), qPrintable(log.lines().join('\n')));
    }

    // Answers of card rows: pictures are taken from the raw text when they have no
    // escapes and unescaped otherwise; anything that is not a list of rows fails.
    void cardRowsAnswers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QByteArray>("picture"); // expected image_data of the one row; "-": absent; "0": no row
        QTest::addColumn<QString>("error");      // empty: decodes
        const QByteArray row(kCardRow);
        // The helper swaps the null picture of kCardRow for the given JSON text and wraps the row
        // in a list of one.
        const auto withPicture = [&](const QByteArray &json) {
            QByteArray changed = row;
            changed.replace("\"image_data\":null", "\"image_data\":" + json);
            return "[" + changed + "]";
        };
        // Plain base64 without escapes is kept exactly as it stands.
        QTest::newRow("raw base64") << withPicture("\"/9j/4AAQ+Q==\"") << QByteArray("/9j/4AAQ+Q==") << QString();
        // Escapes are undone: \/ becomes / and \n a line feed.
        QTest::newRow("escaped slashes and line break")
            << withPicture(R"("\/9j\/4A\nAQ")") << QByteArray("/9j/4A\nAQ") << QString();
        QTest::newRow("null picture") << "[" + row + "]" << QByteArray("-") << QString();
        QTest::newRow("empty list") << QByteArray(" [ ] ") << QByteArray() << QString();
        // With a repeated key the later value wins, and a later null makes the picture absent.
        QTest::newRow("later key wins") << withPicture("\"AAAA\",\"image_data\":\"BBBB\"") << QByteArray("BBBB")
                                        << QString();
        QTest::newRow("picture then null")
            << withPicture("\"AAAA\",\"image_data\":null") << QByteArray("-") << QString();
        // The escapes decode to markup, which is not base64, so the row is left out and the answer
        // still decodes, to no rows.
        QTest::newRow("escaped markup, left out") << withPicture(R"("\u003cb\u003e")") << QByteArray("0") << QString();
        // A raw line feed inside a string is not valid JSON, so the whole answer fails, not just
        // the row.
        QTest::newRow("raw line break") << withPicture("\"AA\nAA\"") << QByteArray() << "not a list of rows";
        QTest::newRow("object") << row << QByteArray() << "not a list of rows";
        QTest::newRow("trailing text") << "[" + row + "] x" << QByteArray() << "not a list of rows";
        QTest::newRow("cut short") << "[" + row.left(row.size() - 1) << QByteArray() << "not a list of rows";
        // A list whose element is not an object fails with its own message.
        QTest::newRow("row not object") << QByteArray("[1]") << QByteArray() << "a row is not an object";
        // An invalid literal deep in an unrelated key still fails the whole answer.
        QTest::newRow("bad nested value")
            << withPicture("null,\"extra\":[1,tru]") << QByteArray() << "not a list of rows";
        QTest::newRow("empty") << QByteArray() << QByteArray() << "not a list of rows";
        // A picture taken from the raw text, then text that is not JSON: stray
        // pairs and a bracket that closes nothing. It must not be skipped over
        // by its brackets as if it were the rest of the picture's value.
        QTest::newRow("picture, then a stray pair and ']'")
            << withPicture("\"AAAA\":\"x\":1]") << QByteArray() << "not a list of rows";
        QTest::newRow("picture, then a stray pair and '}'")
            << withPicture("\"AAAA\":\"x\"}") << QByteArray() << "not a list of rows";
        QTest::newRow("picture, then pairs and brackets that hide the next key")
            << withPicture("\"AAAA\":[:1:],\"week\":2]") << QByteArray() << "not a list of rows";
        // 320000 nested brackets in an unused key must fail with the depth limit's message instead
        // of being parsed.
        QTest::newRow("deeply nested value")
            << withPicture("null,\"extra\":" + QByteArray(320000, '[') + QByteArray(320000, ']')) << QByteArray()
            << DepthLimitedJson::tooDeepText();
    }
    void cardRowsAnswers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QByteArray, picture);
        QFETCH(QString, error);
        try {
            const QList<SyncCard> cards = CardRowsDecoder::decode(QByteArray(answer));
            QVERIFY2(error.isEmpty(), "decoded a bad answer");
            // Both the empty list and the row left out for its picture decode to no cards.
            if (answer.trimmed() == "[ ]" || picture == "0") {
                QVERIFY(cards.isEmpty());
                return;
            }
            QCOMPARE(cards.size(), 1);
            // Id and lastModified are compared with a plain decode of the same row, so only the
            // picture varies between cases.
            const SyncCard expected = SyncCard::fromJson(object(kCardRow));
            QCOMPARE(cards[0].id, expected.id);
            QCOMPARE(cards[0].lastModified, expected.lastModified);
            if (picture == "-")
                QVERIFY(!cards[0].imageData);
            else
                QCOMPARE(cards[0].imageData, std::optional<QByteArray>(picture));
        } catch (const SupabaseError &failure) {
            QVERIFY2(!error.isEmpty(), qPrintable(failure.message()));
            QCOMPARE(failure.errorCase(), SupabaseError::Case::invalidResponse);
            QVERIFY2(failure.message().contains(error), qPrintable(failure.message()));
        }
    }

    // A year's worth of large pictures, taken from the answer without a copy:
    // every picture comes out whole, outlives the answer, and writing to one
    // leaves the others as they were.
    void largeCardRowsKeepEveryPicture()
    {
        QList<QByteArray> pictures;
        QByteArray answer = "[";
        // Each picture is 3 MiB plus i times 4099 bytes, so all six have different lengths.
        for (int i = 0; i < 6; ++i) {
            QByteArray picture(3 * 1024 * 1024 + i * 4099, Qt::Uninitialized);
            for (qsizetype j = 0; j < picture.size(); ++j)
                picture[j] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(j * 7 + i) % 64];
            pictures.append(picture);
            QByteArray row(kCardRow);
            row.replace("\"image_data\":null", "\"image_data\":\"" + picture + "\"");
            answer += (i ? "," : "") + row;
        }
        answer += "]";
        // The answer is moved in; afterwards the local array must be empty.
        QList<SyncCard> cards = CardRowsDecoder::decode(std::move(answer));
        QVERIFY(answer.isEmpty());
        QCOMPARE(cards.size(), pictures.size());
        for (int i = 0; i < cards.size(); ++i)
            QVERIFY2(cards[i].imageData == pictures[i], qPrintable(QStringLiteral("picture %1 differs").arg(i)));

        // Appending to one picture and overwriting the first byte of another must change only
        // those two.
        cards[0].imageData->append("QUJD");
        cards[1].imageData->data()[0] = '+';
        QCOMPARE(*cards[0].imageData, pictures[0] + "QUJD");
        QCOMPARE(cards[1].imageData->mid(1), pictures[1].mid(1));
        QCOMPARE(cards[1].imageData->front(), '+');
        // The remaining pictures are still equal to their originals after the two writes above.
        for (int i = 2; i < cards.size(); ++i)
            QVERIFY2(cards[i].imageData == pictures[i], qPrintable(QStringLiteral("picture %1 changed").arg(i)));
        // A picture is its own bytes once the rest of the answer has gone.
        const QByteArray last = *cards.last().imageData;
        cards.remove(0, cards.size() - 1);
        QCOMPARE(last, pictures.last());
    }

    void collaboratorRoles()
    {
        QJsonObject row{{"id", "6F1C2E4A-0000-4000-8000-000000000001"},
                        {"shared_timeline_id", "6F1C2E4A-0000-4000-8000-000000000002"},
                        {"user_id", "6F1C2E4A-0000-4000-8000-000000000003"},
                        {"role", "viewer"},
                        {"joined_at", "2024-03-04T09:30:00Z"}};
        // Roles are matched case-sensitively: "viewer" reads, while "Editor", an unknown role and
        // an empty one throw.
        QCOMPARE(TimelineCollaborator::fromJson(row).role, CollaboratorRole::viewer);
        for (const char *bad : {"Editor", "admin", ""}) {
            row.insert(QStringLiteral("role"), QLatin1String(bad));
            QVERIFY_THROWS_EXCEPTION(SupabaseError, TimelineCollaborator::fromJson(row));
        }
    }

    // The query strings exactly as they go on the wire.
    void queryEncoding()
    {
        using namespace QueryEncoding;
        const QUrl base(QStringLiteral("http://127.0.0.1:5000/rest/v1/t"));
        auto wire = [&](const QString &name, const QString &value) {
            // The lambda keeps only what follows the base URL and its '?', so each comparison sees
            // a single encoded pair.
            return QString::fromLatin1(withQuery(base, {{name, value}}).toEncoded().mid(base.toEncoded().size() + 1));
        };
        // eq adds the "eq." prefix; '+' and the space are percent-encoded as %2B and %20.
        QCOMPARE(wire("share_code", eq("AB+C D")), QStringLiteral("share_code=eq.AB%2BC%20D"));
        // in quotes each value, joins them with commas and wraps them in parentheses, all
        // percent-encoded.
        QCOMPARE(wire("id", in({"6F1C", "0A2B"})), QStringLiteral("id=in.%28%226F1C%22%2C%220A2B%22%29"));
        // A quote and a backslash inside a value are escaped with a backslash before encoding.
        QCOMPARE(wire("x", in({"a\"b\\c"})), QStringLiteral("x=in.%28%22a%5C%22b%5C%5Cc%22%29"));
        // ilikeLiteral escapes % and _ with a backslash so they match literally; for a text with
        // '*' it gives no value.
        QCOMPARE(wire("name", *ilikeLiteral("50%_off")), QStringLiteral("name=ilike.50%5C%25%5C_off"));
        QVERIFY(!ilikeLiteral("AB*"));
        // '&' and '=' are encoded, so a value cannot add another parameter.
        QCOMPARE(wire("c", eq("A&select=x")), QStringLiteral("c=eq.A%26select%3Dx"));
        // Non-ASCII text is encoded as UTF-8 bytes, here two for Å.
        QCOMPARE(wire("c", eq(QStringLiteral("Å"))), QStringLiteral("c=eq.%C3%85"));
        // Parameters keep the given order, and '*' in select is encoded as %2A.
        QCOMPARE(QString::fromLatin1(withQuery(base, {{"select", "*"}, {"id", eq("1")}}).toEncoded()),
                 QStringLiteral("http://127.0.0.1:5000/rest/v1/t?select=%2A&id=eq.1"));
    }

    void configuration_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("key");
        // An empty base means the configuration must be unusable; hostKey is only checked when it
        // is usable.
        QTest::addColumn<QString>("base"); // empty: not usable
        QTest::addColumn<QString>("hostKey");
        QTest::newRow("https") << "https://abc.example.co/"
                               << "eyJh.b.c"
                               << "https://abc.example.co"
                               << "abc.example.co";
        // Trailing slashes are dropped from the base, and the host key holds the host alone,
        // without the path.
        QTest::newRow("path prefix") << "https://h.example/api//"
                                     << "k"
                                     << "https://h.example/api"
                                     << "h.example";
        // Plain http is accepted for loopback addresses and localhost, with the port kept in the
        // host key.
        QTest::newRow("loopback http") << "http://127.0.0.1:4321"
                                       << "k"
                                       << "http://127.0.0.1:4321"
                                       << "127.0.0.1:4321";
        QTest::newRow("localhost") << "http://localhost:80"
                                   << "k"
                                   << "http://localhost:80"
                                   << "localhost:80";
        QTest::newRow("ipv6 loopback") << "http://[::1]:9"
                                       << "k"
                                       << "http://[::1]:9"
                                       << "[::1]:9";
        // Plain http to any other host is refused, as are user info, a query, a fragment, other
        // schemes, placeholder values, an empty key, a key with a line break and a URL without a
        // host.
        QTest::newRow("plain http") << "http://example.com"
                                    << "k"
                                    << ""
                                    << "";
        QTest::newRow("user info") << "https://u:p@example.com"
                                   << "k"
                                   << ""
                                   << "";
        QTest::newRow("query") << "https://example.com?a=1"
                               << "k"
                               << ""
                               << "";
        QTest::newRow("fragment") << "https://example.com#x"
                                  << "k"
                                  << ""
                                  << "";
        QTest::newRow("ftp") << "ftp://example.com"
                             << "k"
                             << ""
                             << "";
        QTest::newRow("placeholder url") << "YOUR_SUPABASE_URL"
                                         << "k"
                                         << ""
                                         << "";
        QTest::newRow("placeholder key") << "https://example.com"
                                         << "YOUR_SUPABASE_ANON_KEY"
                                         << ""
                                         << "";
        QTest::newRow("empty key") << "https://example.com"
                                   << ""
                                   << ""
                                   << "";
        QTest::newRow("key with newline") << "https://example.com"
                                          << "a\nb"
                                          << ""
                                          << "";
        QTest::newRow("not a url") << "https://"
                                   << "k"
                                   << ""
                                   << "";
    }
    void configuration()
    {
        QFETCH(QString, url);
        QFETCH(QString, key);
        QFETCH(QString, base);
        QFETCH(QString, hostKey);
        const BackendConfiguration config = BackendConfiguration::fromValues(url, key);
        QCOMPARE(config.isUsable(), !base.isEmpty());
        if (config.isUsable()) {
            QCOMPARE(config.baseUrl().toString(), base);
            QCOMPARE(config.hostKey(), hostKey);
        }
    }

    void environmentOverridesBuildSetting()
    {
        qputenv("PLENWICK_BACKEND_URL", "http://127.0.0.1:1234");
        qputenv("PLENWICK_BACKEND_ANON_KEY", "anon");
        QVERIFY(BackendConfiguration::fromBuildSettings().isUsable());
        // A set but empty environment value makes the configuration unusable rather than leaving
        // the build setting in force.
        qputenv("PLENWICK_BACKEND_URL", "");
        QVERIFY(!BackendConfiguration::fromBuildSettings().isUsable());
        // Both variables are removed so later tests read the build settings again.
        qunsetenv("PLENWICK_BACKEND_URL");
        qunsetenv("PLENWICK_BACKEND_ANON_KEY");
    }

    void errorAnswers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // The code comes from "code" when it is text, from "error_code" when "code" is a number,
        // and from "error" in the OAuth form; the message from message, msg or error_description.
        QTest::newRow("current") << QByteArray(
            R"({"code":"invalid_credentials","message":"Invalid login credentials"})")
                                 << "invalid_credentials"
                                 << "Invalid login credentials";
        QTest::newRow("legacy") << QByteArray(
            R"({"code":400,"error_code":"email_not_confirmed","msg":"Email not confirmed"})")
                                << "email_not_confirmed"
                                << "Email not confirmed";
        QTest::newRow("oauth") << QByteArray(R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})")
                               << "invalid_grant"
                               << "Invalid Refresh Token";
        // An answer with a weak_password object gets that key as its code.
        QTest::newRow("weak") << QByteArray(
            R"({"message":"Password should be at least 6 characters.","weak_password":{"reasons":["length"]}})")
                              << "weak_password"
                              << "Password should be at least 6 characters.";
        // With no code in the answer the server code is empty.
        QTest::newRow("api key") << QByteArray(R"({"message":"Invalid API key","hint":"x"})") << ""
                                 << "Invalid API key";
        // A body that is not JSON gives a generic message with the status, and none of the body's
        // text.
        QTest::newRow("not json") << QByteArray("<html>secret-token</html>") << ""
                                  << "The sharing service answered with status 400.";
    }
    void errorAnswers()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, code);
        QFETCH(QString, message);
        const SupabaseError error = BackendErrors::fromAuthAnswer(400, body);
        QCOMPARE(error.serverCode(), code);
        QCOMPARE(error.message(), message);
    }

    void tableErrorsNeverShowDetails()
    {
        // The details hold the conflicting value; the description must not contain it.
        const QByteArray body =
            R"({"code":"23505","details":"Key (share_code)=(SECRET12) already exists.","hint":null,"message":"duplicate key value violates unique constraint"})";
        const SupabaseError error = BackendErrors::fromTableAnswer(409, body);
        QVERIFY(!error.description().contains(QStringLiteral("SECRET12")));
        QCOMPARE(error.serverCode(), QStringLiteral("23505"));
        // The HTTP status decides the case for the same server code: 403 gives permissionDenied,
        // 401 notAuthenticated.
        QCOMPARE(BackendErrors::fromTableAnswer(403, R"({"code":"42501","message":"x"})").errorCase(),
                 SupabaseError::Case::permissionDenied);
        QCOMPARE(BackendErrors::fromTableAnswer(401, R"({"code":"42501","message":"x"})").errorCase(),
                 SupabaseError::Case::notAuthenticated);
        // A 401 with code PGRST303 counts as an expired token.
        QVERIFY(BackendErrors::isExpiredToken(
            BackendErrors::fromTableAnswer(401, R"({"code":"PGRST303","message":"JWT expired"})")));
    }

    void errorCodesAreFixed()
    {
        // The numeric codes are fixed per case: notAuthenticated 0, permissionDenied 2,
        // timelineNotFound 3, server 6.
        QVERIFY(SupabaseError(SupabaseError::Case::timelineNotFound)
                    .description()
                    .contains(QStringLiteral("SupabaseError error 3")));
        QCOMPARE(SupabaseError(SupabaseError::Case::notAuthenticated).code(), 0);
        QCOMPARE(SupabaseError(SupabaseError::Case::permissionDenied).code(), 2);
        // A server's message that holds a placeholder stays as it was.
        QCOMPARE(SupabaseError(SupabaseError::Case::server, QStringLiteral("Trip%1 to %2")).description(),
                 QStringLiteral("Trip%1 to %2 (SupabaseError error 6)"));
    }

    // A session's expiry, answered or stored, is clamped to the years 1970-9999,
    // however far off the number is (it was once converted undefined).
    void sessionExpiryIsClamped_data()
    {
        QTest::addColumn<QJsonValue>("expiresAt"); // Undefined: not sent
        QTest::addColumn<QDateTime>("expected");
        const QDateTime now(QDate(2025, 6, 18), QTime(12, 0), Qt::UTC);
        const QDateTime latest(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC);
        // A plain number of seconds since the epoch is used as it is.
        QTest::newRow("ordinary") << QJsonValue(1750251600) << QDateTime::fromSecsSinceEpoch(1750251600, Qt::UTC);
        // Out of range values clamp to 9999-12-31T23:59:59 UTC; 9.3e18 is past the largest 64-bit
        // integer, about 9.22e18, and still clamps.
        QTest::newRow("huge") << QJsonValue(1.76e25) << latest;
        QTest::newRow("beyond 2^63") << QJsonValue(9.3e18) << latest;
        // A hugely negative value clamps to the epoch itself.
        QTest::newRow("hugely negative") << QJsonValue(-1.76e25) << QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
        // Without expires_at the expiry is now plus expires_in: 12:00 plus 3600 seconds is 13:00.
        QTest::newRow("missing: now + expires_in") << QJsonValue(QJsonValue::Undefined) << now.addSecs(3600);
    }
    void sessionExpiryIsClamped()
    {
        QFETCH(QJsonValue, expiresAt);
        QFETCH(QDateTime, expected);
        const QDateTime now(QDate(2025, 6, 18), QTime(12, 0), Qt::UTC);
        QJsonObject answer{{"access_token", "a.b.c"},
                           {"refresh_token", "r"},
                           {"expires_in", 3600},
                           {"token_type", "bearer"},
                           {"user", QJsonObject{{"id", "6f1c2e4a-0000-4000-8000-000000000003"}}}};
        if (!expiresAt.isUndefined())
            answer.insert(QStringLiteral("expires_at"), expiresAt);
        // The current time is passed in, so the missing-expiry case has a fixed expected value.
        const AuthSession session = AuthSession::fromAnswer(answer, now);
        QCOMPARE(session.expiresAt, expected);

        // The raw expires_at value is put back into the stored JSON, so restoring must clamp just
        // as reading the answer does; the missing case restores the computed expiry.
        QJsonObject stored = QJsonDocument::fromJson(session.toStoredJson()).object();
        if (!expiresAt.isUndefined())
            stored.insert(QStringLiteral("expires_at"), expiresAt);
        const auto restored = AuthSession::fromStoredJson(QJsonDocument(stored).toJson());
        QVERIFY(restored);
        QCOMPARE(restored->expiresAt, expected);
    }

    void shareCodes()
    {
        // Codes are eight upper-case letters or digits.
        const QRegularExpression form(QStringLiteral("^[A-Z0-9]{8}$"));
        QSet<QString> seen;
        for (int i = 0; i < 500; ++i) {
            const QString code = SupabaseManager::randomShareCode();
            QVERIFY2(form.match(code).hasMatch(), qPrintable(code));
            seen.insert(code);
        }
        // All 500 must differ; among 36^8 codes a chance repeat is far below one in a million.
        QCOMPARE(seen.size(), 500);
    }
};

QTEST_GUILESS_MAIN(TestSyncRecords)
#include "tst_sync_records.moc"
