/*
 * Tests the store's on-disk formats: how a locale's week calendar numbers dates and maps weeks
 * back to dates, the week-file names built from that, the card and timeline-metadata JSON writers
 * and readers, the checked copy of picture text, id-only record equality, and folder-name
 * sanitizing. Readers are only driven through files: readFromFile writes each JSON text into a
 * fresh temporary directory and hands the path to StoreCoding. Each data-driven slot pairs a _data
 * method, which adds columns and rows, with a test method that fetches those columns by name.
 * Names that depend on the time use a fixed clock, so the expected values are repeatable.
 */
#include "ByteRun.h"
#include "DepthLimitedJson.h"
#include "StoreCoding.h"
#include "StoreTestSupport.h"
#include "TestSupport.h"
#include "UuidText.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace StoreTest;

namespace {
// The id every card and metadata row uses, in upper case. Readers must also accept its lower-case
// form, and the card writer must give back exactly this upper-case text.
const QByteArray kId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// `json` written to a file of its own, whose path is given to `read` (the
// store reads both formats from files only).
template <typename Read>
auto readFromFile(const QByteArray &json, const QString &fileName, Read read)
{
    // The QTemporaryDir deletes the directory and the file when readFromFile returns, so read must
    // be done with the path before then; only its returned value survives.
    QTemporaryDir dir;
    const QString path = dir.filePath(fileName);
    QFile file(path);
    // A failed open or a short write stops the whole run with qFatal, since no reader check could
    // mean anything on a partly written file.
    if (!file.open(QIODevice::WriteOnly) || file.write(json) != json.size())
        qFatal("Cannot write %s", qPrintable(path));
    // Closing flushes the bytes, so the reader that opens the same path sees all of them.
    file.close();
    // Through auto, readFromFile returns whatever read returns: an optional card or optional
    // metadata.
    return read(path);
}

// On failure, error (when given) receives the reader's message; cardReader requires it to be
// non-empty for every invalid row.
std::optional<CardFileContent> readCardJson(const QByteArray &json, QString *error = nullptr)
{
    // The name has the year_week.week form that cardFileName produces.
    return readFromFile(json, QStringLiteral("2024_10.week"),
                        [error](const QString &path) { return StoreCoding::readCardFile(path, error); });
}

std::optional<StoreCoding::TimelineMetadata> readMetadataJson(const QByteArray &json)
{
    // The metadata file takes the manager's own timelineMetadataFile name, converted from Latin-1.
    return readFromFile(json, QString::fromLatin1(FileSystemDataManager::timelineMetadataFile),
                        [](const QString &path) { return StoreCoding::readMetadataFile(path); });
}
}

// QTest runs the private slots in declaration order, and each slot ending in _data supplies the
// rows for the slot with the same name minus that suffix.
class StoreFormatsTest : public QObject
{
    Q_OBJECT

private slots:
    // After the test's own message handler, which came after main()'s.
    void initTestCase() { PlenwickTest::pinEnvironment(); }
    void weekOfDate_data();
    void weekOfDate();
    void dateOfWeek_data();
    void dateOfWeek();
    void cardFileNameUsesCalendarYearAndTimeZone();

    void cardWriterKeepsOnlyPresentFields();
    void cardReader_data();
    void cardReader();
    void pictureTextCheckedAsItIsCopied();
    void metadataReader_data();
    void metadataReader();
    void metadataWriterRoundTrip();
    void recordsCompareByIdOnly();

    void sanitizeFolderName_data();
    void sanitizeFolderName();
    void sanitizeBoundsLength();
};

// Expected components use weekday 1 for Sunday through 7 for Saturday in both locales: Monday 30
// December 2024 gives 2, Wednesday 12 March 2025 gives 4 and Friday 1 January 2021 gives 6. The
// calendar year and the week-year can differ, as in the first rows (year 2024, week-year 2025).
void StoreFormatsTest::weekOfDate_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<int>("year");
    QTest::addColumn<int>("week");
    QTest::addColumn<int>("weekYear");
    QTest::addColumn<int>("weekday");

    // Monday 30 December 2024 lies in week 1 of 2025 whichever day weeks start on.
    QTest::newRow("us 2024-12-30") << QByteArray("en_US") << QDate(2024, 12, 30) << 2024 << 1 << 2025 << 2;
    QTest::newRow("dk 2024-12-30") << QByteArray("da_DK") << QDate(2024, 12, 30) << 2024 << 1 << 2025 << 2;
    QTest::newRow("us 2025-03-12") << QByteArray("en_US") << QDate(2025, 3, 12) << 2025 << 11 << 2025 << 4;
    QTest::newRow("dk 2025-03-12") << QByteArray("da_DK") << QDate(2025, 3, 12) << 2025 << 11 << 2025 << 4;
    // A Sunday starts a week in the US and ends one in Denmark.
    QTest::newRow("us sunday 2025-01-05") << QByteArray("en_US") << QDate(2025, 1, 5) << 2025 << 2 << 2025 << 1;
    // In Denmark, week 1 of 2025 runs from Monday 30 December to Sunday 5 January, so this Sunday
    // ends it; in the US the same Sunday opens week 2.
    QTest::newRow("dk sunday 2025-01-05") << QByteArray("da_DK") << QDate(2025, 1, 5) << 2025 << 1 << 2025 << 1;
    // 1 January 2021 belongs to the 53rd ISO week of 2020.
    QTest::newRow("dk 2021-01-01") << QByteArray("da_DK") << QDate(2021, 1, 1) << 2021 << 53 << 2020 << 6;
}

void StoreFormatsTest::weekOfDate()
{
    QFETCH(QByteArray, locale);
    QFETCH(QDate, date);
    QFETCH(int, year);
    QFETCH(int, week);
    QFETCH(int, weekYear);
    QFETCH(int, weekday);
    // Noon UTC keeps the instant on the given date for any zone within twelve hours of UTC.
    const WeekCalendar::Components c = calendar(locale)->components(QDateTime(date, QTime(12, 0), Qt::UTC));
    QCOMPARE(c.year, year);
    QCOMPARE(c.weekOfYear, week);
    QCOMPARE(c.yearForWeekOfYear, weekYear);
    QCOMPARE(c.weekday, weekday);
}

// The inverse of weekOfDate: week-year, week and weekday (Sunday = 1) plus a fixed 09:30:00 go
// back to one UTC instant.
void StoreFormatsTest::dateOfWeek_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<int>("weekYear");
    QTest::addColumn<int>("week");
    QTest::addColumn<int>("weekday");
    QTest::addColumn<QDateTime>("expected");

    // In both locales, Monday (weekday 2) of week 1 of 2026 is 29 December 2025, because both week
    // 1s contain Thursday 1 January 2026.
    QTest::newRow("us week 1 of 2026") << QByteArray("en_US") << 2026 << 1 << 2 << utc(2025, 12, 29, 9, 30);
    QTest::newRow("dk week 1 of 2026") << QByteArray("da_DK") << 2026 << 1 << 2 << utc(2025, 12, 29, 9, 30);
    // 2021 has 52 ISO weeks: week 53 lands in week 52, on the same weekday.
    QTest::newRow("dk week 53 into 2021") << QByteArray("da_DK") << 2021 << 53 << 5 << utc(2021, 12, 30, 9, 30);
    // 2020 does have a 53rd ISO week, and its Thursday (weekday 5) is 31 December 2020.
    QTest::newRow("dk week 53 of 2020") << QByteArray("da_DK") << 2020 << 53 << 5 << utc(2020, 12, 31, 9, 30);
    // In the US calendar, 31 December 2023 already starts week 1 of 2024, so 2023 has 52 weeks;
    // week 53 lands on week 52, whose Sunday is 24 December.
    QTest::newRow("us week 53 into 2023") << QByteArray("en_US") << 2023 << 53 << 1 << utc(2023, 12, 24, 9, 30);
}

void StoreFormatsTest::dateOfWeek()
{
    QFETCH(QByteArray, locale);
    QFETCH(int, weekYear);
    QFETCH(int, week);
    QFETCH(int, weekday);
    QFETCH(QDateTime, expected);
    // date returns an empty optional when it cannot give a date; every row here expects one.
    const std::optional<QDateTime> date = calendar(locale)->date(weekYear, week, weekday, 9, 30, 0);
    QVERIFY(date);
    QCOMPARE(*date, expected);
}

// The name joins the calendar year of the date with its week number, not the week-year: 30
// December 2024 (week 1 of week-year 2025) and 3 January 2024 both map to 2024_1.week.
void StoreFormatsTest::cardFileNameUsesCalendarYearAndTimeZone()
{
    FileSystemDataManager::Options options;
    // With loading off, building the managers reads nothing from the sandbox; only the naming
    // function is used.
    options.loadOnCreation = false;
    Sandbox sandbox;
    options.rootDirectory = sandbox.root();

    options.calendar = calendar("da_DK");
    FileSystemDataManager danish(options);
    QCOMPARE(danish.cardFileName(utc(2024, 12, 30)), QStringLiteral("2024_1.week"));
    QCOMPARE(danish.cardFileName(utc(2024, 1, 3)), QStringLiteral("2024_1.week"));
    // Monday 29 December 2025 is in week 1 of 2026, yet its name still carries its calendar year,
    // 2025.
    QCOMPARE(danish.cardFileName(utc(2025, 12, 29)), QStringLiteral("2025_1.week"));

    // 23:30 UTC on New Year's Eve is already 2025 in Copenhagen.
    options.calendar = calendar("da_DK", "Europe/Copenhagen");
    FileSystemDataManager copenhagen(options);
    QCOMPARE(copenhagen.cardFileName(utc(2024, 12, 31, 23, 30)), QStringLiteral("2025_1.week"));
    // The manager without a zone keeps the UTC date, 31 December 2024, still in week 1, so the
    // same instant is filed under 2024_1.
    QCOMPARE(danish.cardFileName(utc(2024, 12, 31, 23, 30)), QStringLiteral("2024_1.week"));
}

void StoreFormatsTest::cardWriterKeepsOnlyPresentFields()
{
    const QUuid id = QUuid::fromString(QLatin1String(kId));
    // With both optionals absent, only the two required keys may appear. QJsonObject lists keys in
    // sorted order, so the comparison does not depend on the order the writer used.
    CardFileContent bare{id, QDateTime(QDate(2024, 3, 4), QTime(9, 30, 0, 750), Qt::UTC), std::nullopt, std::nullopt};
    const QByteArray bareJson = *StoreCoding::encodeCard(bare);
    const QJsonObject bareObject = QJsonDocument::fromJson(bareJson).object();
    QCOMPARE(bareObject.keys(), QStringList({QStringLiteral("id"), QStringLiteral("timestamp")}));
    QCOMPARE(bareObject.value(QStringLiteral("id")).toString(), QString::fromLatin1(kId));
    // Whole seconds only: the fraction is not written and does not come back.
    QCOMPARE(bareObject.value(QStringLiteral("timestamp")).toString(), QStringLiteral("2024-03-04T09:30:00Z"));
    // readCardJson drops the 750 ms, so the value read back equals 09:30:00 exactly.
    QCOMPARE(readCardJson(bareJson)->timestamp, utc(2024, 3, 4, 9, 30));

    // The notes hold a quote, a backslash, a line break, a tab, non-ASCII letters, a character
    // outside the Basic Multilingual Plane and the control byte 0x01; each must be escaped or
    // written as UTF-8 and come back as the same QString.
    const QString notes = QStringLiteral("\"Quoted\" \\ line\nbreak\ttab \u00e6\u00f8\u00e5 \U0001F600 \x01");
    CardFileContent full{id, utc(2024, 3, 4), notes, QByteArray("aGVsbG8/d29ybGQ+")};
    const std::optional<CardFileContent> back = readCardJson(*StoreCoding::encodeCard(full));
    QVERIFY(back);
    QCOMPARE(back->notes, std::optional<QString>(notes));
    // The picture text passes through as text: the reader returns the same bytes that were given
    // to the writer.
    QCOMPARE(back->imageData, std::optional<QByteArray>("aGVsbG8/d29ybGQ+"));

    // Long texts, read in blocks, with a character to escape far inside.
    const QByteArray brokenLines = QByteArray(700, 'A') + "\r\n" + QByteArray(300, 'B');
    // 600 plain characters come first, so the quote and the 0x02 byte that need escaping are met
    // only after a long plain run.
    const QString longNotes = QString(600, QLatin1Char('n')) + QStringLiteral("\"end\x02");
    const std::optional<QByteArray> deepJson =
        StoreCoding::encodeCard(CardFileContent{id, utc(2024, 3, 4), longNotes, brokenLines});
    QVERIFY(deepJson && deepJson->contains("AAA\\r\\nBBB"));
    const std::optional<CardFileContent> deepBack = readCardJson(*deepJson);
    QVERIFY(deepBack);
    QCOMPARE(deepBack->notes, std::optional<QString>(longNotes));
    QCOMPARE(deepBack->imageData, std::optional<QByteArray>(brokenLines));

    // Present but empty values stay present: they come back as empty strings, not as nullopt.
    CardFileContent empty{id, utc(2024, 3, 4), QString(), QByteArray()};
    const std::optional<CardFileContent> emptyBack = readCardJson(*StoreCoding::encodeCard(empty));
    QVERIFY(emptyBack->notes && emptyBack->notes->isEmpty());
    QVERIFY(emptyBack->imageData && emptyBack->imageData->isEmpty());

    CardFileContent outOfRange{id, utc(2024, 3, 4).addYears(9000), std::nullopt, std::nullopt};
    // The timestamp lies in year 11024 (2024 plus 9000); encodeCard refuses it by returning an
    // empty optional.
    QVERIFY(!StoreCoding::encodeCard(outOfRange));

    // Nothing is written that the reader would refuse (the buffer is never touched).
    CardFileContent huge{id, utc(2024, 3, 4), std::nullopt,
                         QByteArray(StoreCoding::maxCardFileSize, Qt::Uninitialized)};
    QString error;
    QVERIFY(!StoreCoding::encodeCard(huge, &error));
    // The message is checked for "larger than" so that the refusal is shown to come from the size,
    // not from some other rule.
    QVERIFY2(error.contains(QStringLiteral("larger than")), qPrintable(error));
}

void StoreFormatsTest::cardReader_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QDateTime>("timestamp");
    QTest::addColumn<bool>("hasNotes");
    QTest::addColumn<QByteArray>("imageData"); // null: absent

    // Fragments reused to build rows; ts is the exact form the writer produces, and t is the
    // instant it stands for.
    const QByteArray id = "\"id\":\"" + kId + "\"";
    const QByteArray ts = "\"timestamp\":\"2024-03-04T09:30:00Z\"";
    const QDateTime t = utc(2024, 3, 4, 9, 30);
    const QDateTime none;

    // Written by other JSON writers of this format: blanks around ":" and "\/" escapes.
    QTest::newRow("other writer") << QByteArray("{\n  \"id\" : \"" + kId.toLower()
                                                + "\",\n  \"timestamp\" : \"2024-03-04T09:30:00Z\",\n"
                                                  "  \"notes\" : \"a\\/b\",\n  \"imageData\" : \"aGVs\\/bG8+\"\n}")
                                  << true << t << true << QByteArray("aGVs/bG8+");
    QTest::newRow("escaped picture text") << QByteArray("{" + id + "," + ts + ",\"imageData\":\"\\u0061GVs\\/bG8+\"}")
                                          << true << t << false << QByteArray("aGVs/bG8+");
    // A null optional counts as absent, and an unknown key holding an array is skipped.
    QTest::newRow("null optionals, unknown key")
        << QByteArray("{" + id + "," + ts + ",\"notes\":null,\"imageData\":null,\"mood\":[1,2]}") << true << t << false
        << QByteArray();
    // 10:30+01:00 here and 05:00-04:30 below both name 09:30 UTC, so they compare equal to t.
    QTest::newRow("offset") << QByteArray("{" + id + ",\"timestamp\":\"2024-03-04T10:30:00+01:00\"}") << true << t
                            << false << QByteArray();
    // Unknown keys may nest as deep as any outside JSON may (the card object
    // itself is the first level).
    const int deepest = DepthLimitedJson::maxDepth - 1;
    // With the card object as level one, deepest brackets bring the nesting to exactly maxDepth,
    // which must still be accepted.
    QTest::newRow("unknown key nested to the limit")
        << QByteArray("{" + id + "," + ts + ",\"x\":" + QByteArray(deepest, '[') + QByteArray(deepest, ']') + "}")
        << true << t << false << QByteArray();
    QTest::newRow("negative offset") << QByteArray("{" + id + ",\"timestamp\":\"2024-03-04T05:00:00-04:30\"}") << true
                                     << t << false << QByteArray();

    // For invalid rows only json and valid matter; cardReader returns before fetching the other
    // columns.
    const auto invalid = [&](const char *name, const QByteArray &json) {
        QTest::newRow(name) << json << false << none << false << QByteArray();
    };
    invalid("no timestamp", "{" + id + "}");
    invalid("no id", "{" + ts + "}");
    invalid("null id", "{\"id\":null," + ts + "}");
    // A timestamp must be a string in exactly the form yyyy-MM-ddTHH:mm:ss followed by Z or a
    // ±hh:mm offset: a number, a fraction, a missing zone, a date alone, a lower-case t, an offset
    // without a colon, a date that does not exist or hour 24 each fail.
    invalid("numeric timestamp", "{" + id + ",\"timestamp\":730000000}");
    invalid("fraction", "{" + id + ",\"timestamp\":\"2024-03-04T09:30:00.5Z\"}");
    invalid("no zone", "{" + id + ",\"timestamp\":\"2024-03-04T09:30:00\"}");
    invalid("date only", "{" + id + ",\"timestamp\":\"2024-03-04\"}");
    invalid("lower-case t", "{" + id + ",\"timestamp\":\"2024-03-04t09:30:00Z\"}");
    invalid("offset without colon", "{" + id + ",\"timestamp\":\"2024-03-04T09:30:00+0100\"}");
    invalid("30 February", "{" + id + ",\"timestamp\":\"2024-02-30T09:30:00Z\"}");
    invalid("hour 24", "{" + id + ",\"timestamp\":\"2024-03-04T24:00:00Z\"}");
    // The id must be the bare hyphenated hex form; the braced form and a non-hex digit are
    // refused.
    invalid("id in braces", "{\"id\":\"{" + kId + "}\"," + ts + "}");
    invalid("id not hex", "{\"id\":\"0F8FAD5B-D9CB-469F-A165-70867728950G\"," + ts + "}");
    invalid("notes a number", "{" + id + "," + ts + ",\"notes\":3}");
    invalid("image an array", "{" + id + "," + ts + ",\"imageData\":[]}");
    // The top level must be one object that ends the text: an array, a truncated object or text
    // after the closing brace fail.
    invalid("array", "[{" + id + "," + ts + "}]");
    invalid("not JSON", "not json at all");
    invalid("truncated", "{" + id + "," + ts);
    invalid("trailing garbage", "{" + id + "," + ts + "} x");
    // Keys the card does not use must still hold well-formed JSON, at any depth.
    invalid("unknown key, bad literal", "{" + id + "," + ts + ",\"mood\":tru}");
    invalid("unknown key, bad escape", "{" + id + "," + ts + ",\"mood\":\"a\\qb\"}");
    invalid("unknown key, nested bad number", "{" + id + "," + ts + ",\"mood\":{\"a\":[1,-]}}");
    // The array and inner object add levels before the brackets, so this nesting goes past
    // maxDepth and must fail.
    invalid("unknown key nested past the limit",
            "{" + id + "," + ts + ",\"x\":[{\"y\":" + QByteArray(deepest, '[') + QByteArray(deepest, ']') + "}]}");
    // Such a file once overflowed the reader's stack.
    invalid("unknown key nested 320,000 deep",
            "{" + id + "," + ts + ",\"x\":" + QByteArray(320000, '[') + QByteArray(320000, ']') + "}");
    // Known optional keys are held to the same rules: a misspelt null and an invalid escape in the
    // picture both fail.
    invalid("null misspelt", "{" + id + "," + ts + ",\"notes\":nul}");
    invalid("image with a bad escape", "{" + id + "," + ts + ",\"imageData\":\"aGVs\\x\"}");

    // A card file larger than what one read brings in: its picture's text is
    // checked piece by piece as it is read.
    const QByteArray half(300 * 1024, 'A');
    QTest::newRow("picture across read pieces")
        << QByteArray("{" + id + "," + ts + ",\"imageData\":\"" + half + half + "\"}") << true << t << false
        << half + half;
    QTest::newRow("picture with an escape in a later piece")
        << QByteArray("{" + id + "," + ts + ",\"imageData\":\"" + half + "\\/" + half + "\"}") << true << t << false
        << half + "/" + half;
    // 300 KB of notes before the picture move the picture's start to another place relative to the
    // piece boundaries.
    QTest::newRow("notes longer than a read piece, then a picture")
        << QByteArray("{" + id + "," + ts + ",\"notes\":\"" + half + "\",\"imageData\":\"" + half + "\"}") << true << t
        << true << half;
    // The 0x01 byte sits 300 KB into the picture, far from where the first piece ends.
    invalid("picture with a control byte in a later piece",
            "{" + id + "," + ts + ",\"imageData\":\"" + half + "\x01" + half + "\"}");
    // The picture's end, or a byte it may not hold, on either side of where
    // one read's piece ends and the next begins (each 64 KB of the file).
    const QByteArray head = "{" + id + "," + ts + ",\"imageData\":\"";
    // head plus picture is edge + offset bytes, so the closing quote is the byte at index edge +
    // offset. With edge 65536: offset -1 puts the quote as the last byte of the first 64 KB piece,
    // 0 as the first byte of the next piece, and 1 as its second byte.
    for (const qsizetype edge : {qsizetype(64 * 1024), qsizetype(128 * 1024)}) {
        for (const qsizetype offset : {-1, 0, 1}) {
            const QByteArray picture(edge + offset - head.size(), 'A');
            QTest::newRow(qPrintable(QStringLiteral("picture ending at %1 %2").arg(edge).arg(offset)))
                << QByteArray(head + picture + "\"}") << true << t << false << picture;
            // The same picture followed by 300 KB more, with 0x1f written exactly where the
            // closing quote stood, so a forbidden byte falls on each boundary case and the row
            // must fail.
            QByteArray controlByte = picture + half;
            controlByte[picture.size()] = '\x1f';
            QTest::newRow(qPrintable(QStringLiteral("control byte at %1 %2").arg(edge).arg(offset)))
                << QByteArray(head + controlByte + "\"}") << false << none << false << QByteArray();
        }
    }
    // A 600 KB picture with no closing quote, and then one whose quote closes but whose object
    // does not, must both fail rather than return a partial card.
    invalid("picture not closed", "{" + id + "," + ts + ",\"imageData\":\"" + half + half);
    invalid("picture closed, object not", "{" + id + "," + ts + ",\"imageData\":\"" + half + half + "\"");
}

void StoreFormatsTest::cardReader()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, valid);
    QString error;
    const std::optional<CardFileContent> card = readCardJson(json, &error);
    QCOMPARE(bool(card), valid);
    if (!valid) {
        // Every refusal must also explain itself through error.
        QVERIFY(!error.isEmpty());
        return;
    }
    QFETCH(QDateTime, timestamp);
    QFETCH(bool, hasNotes);
    QFETCH(QByteArray, imageData);
    // Each valid row holds kId in some letter case; QUuid compares values, so case does not matter
    // here.
    QCOMPARE(card->id, QUuid::fromString(QLatin1String(kId)));
    QCOMPARE(card->timestamp, timestamp);
    QCOMPARE(card->notes.has_value(), hasNotes);
    QCOMPARE(card->imageData.has_value(), !imageData.isNull());
    if (!imageData.isNull())
        QCOMPARE(*card->imageData, imageData);
    // Written again, the id is upper-case whatever the file held.
    QVERIFY(StoreCoding::encodeCard(*card)->contains("\"id\" : \"" + kId + "\""));
}

// The check made as a picture's pieces are copied is exactly as strict as
// plainAsciiRun wherever the run ends, in or after a block of the check, and
// every byte is copied, none past the end.
void StoreFormatsTest::pictureTextCheckedAsItIsCopied()
{
    // 300 bytes that the run must accept in full, made of 18 repeating bytes that include the
    // space and 0x7f.
    const QByteArray plain = QByteArray("AZaz09+/= ~!#[]{}\x7f").repeated(20).left(300);
    // Sizes around multiples of 64, plus 0 and 300, so a run can end inside a block, on its edge
    // or just past it.
    for (const qsizetype size : {0, 1, 63, 64, 65, 127, 128, 129, 300}) {
        QByteArray source = plain.left(size);
        // The 16 extra bytes of 0xee after size detect any write past the end.
        QByteArray target(size + 16, '\xee');
        QCOMPARE(copyPlainAsciiRun(target.data(), source.constData(), size_t(size)), size_t(size));
        QCOMPARE(target.left(size), source);
        QCOMPARE(target.mid(size), QByteArray(16, '\xee'));
        // Each stop byte (quote, backslash, NUL, 0x1f, 0x80, 0xff) must end the run at its own
        // position.
        for (const char stop : {'"', '\\', '\0', '\x1f', '\x80', '\xff'}) {
            // Positions at the first byte, around 16, 64, 128 and 256, and the last byte; those at
            // or past size are skipped for that size.
            for (const qsizetype at : {0, 15, 16, 47, 63, 64, 100, 127, 128, 129, 255, 256, 299}) {
                if (at >= size)
                    continue;
                source = plain.left(size);
                source[at] = stop;
                target.fill('\xee');
                // The copy's return value is the length of the plain run, which must equal both
                // the stop position and plainAsciiRun on the same input.
                const size_t run = copyPlainAsciiRun(target.data(), source.constData(), size_t(size));
                QVERIFY2(run == size_t(at) && run == plainAsciiRun(source.constData(), size_t(size)),
                         qPrintable(QStringLiteral("byte %1 at %2 of %3 gave %4")
                                        .arg(int(uchar(stop)))
                                        .arg(at)
                                        .arg(size)
                                        .arg(run)));
                // Even though the run ends at the stop byte, the whole source, stop byte included,
                // must appear in target, and the guard bytes must stay 0xee.
                QCOMPARE(target.left(size), source);
                QCOMPARE(target.mid(size), QByteArray(16, '\xee'));
            }
        }
    }
}

// year 0 and a null language mark those keys as absent in the expected values.
void StoreFormatsTest::metadataReader_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("order");
    QTest::addColumn<int>("year");         // 0: absent
    QTest::addColumn<QString>("language"); // null: absent

    // Lower-case id with blanks around the colon; every metadata row uses it.
    const QByteArray id = "\"id\" : \"" + kId.toLower() + "\"";
    QTest::newRow("id and order only") << QByteArray("{" + id + ", \"displayOrder\" : 2}") << true << 2 << 0
                                       << QString();
    QTest::newRow("all keys") << QByteArray("{" + id + ",\"displayOrder\":-1,\"year\":2023,\"language\":\"fr\"}")
                              << true << -1 << 2023 << QStringLiteral("fr");
    QTest::newRow("nulls and extras") << QByteArray("{" + id
                                                    + ",\"displayOrder\":0,\"year\":null,\"language\":null,\"x\":{}}")
                                      << true << 0 << 0 << QString();
    // A whole number written with a fraction part of zero is accepted as 3; 1.5 and 2147483648
    // (one past the int32 maximum) are refused below.
    QTest::newRow("whole number as 3.0") << QByteArray("{" + id + ",\"displayOrder\":3.0}") << true << 3 << 0
                                         << QString();
    // The minimum is written through a long long literal because 2147483648 does not fit in int;
    // converting the result to int is exact.
    QTest::newRow("int32 minimum") << QByteArray("{" + id + ",\"displayOrder\":-2147483648}") << true
                                   << int(-2147483648LL) << 0 << QString();

    const auto invalid = [&](const char *name, const QByteArray &json) {
        QTest::newRow(name) << json << false << 0 << 0 << QString();
    };
    invalid("no order", "{" + id + ",\"year\":2024}");
    invalid("no id", "{\"displayOrder\":1}");
    invalid("order fraction", "{" + id + ",\"displayOrder\":1.5}");
    invalid("order too large", "{" + id + ",\"displayOrder\":2147483648}");
    invalid("order a string", "{" + id + ",\"displayOrder\":\"1\"}");
    invalid("order null", "{" + id + ",\"displayOrder\":null}");
    invalid("year a string", "{" + id + ",\"displayOrder\":1,\"year\":\"2024\"}");
    invalid("language a number", "{" + id + ",\"displayOrder\":1,\"language\":1}");
    invalid("id a number", "{\"id\":7,\"displayOrder\":1}");
    invalid("not JSON", "{\"id\":");
    // Inside the object, maxDepth brackets make maxDepth + 1 levels, one past the limit, so the
    // metadata reader applies the same depth rule as the card reader.
    invalid("nested too deep",
            "{" + id + ",\"displayOrder\":1,\"x\":" + QByteArray(DepthLimitedJson::maxDepth, '[')
                + QByteArray(DepthLimitedJson::maxDepth, ']') + "}");
}

void StoreFormatsTest::metadataReader()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, valid);
    const std::optional<StoreCoding::TimelineMetadata> metadata = readMetadataJson(json);
    QCOMPARE(bool(metadata), valid);
    if (!valid)
        return;
    QFETCH(int, order);
    QFETCH(int, year);
    QFETCH(QString, language);
    QCOMPARE(metadata->id, QUuid::fromString(QLatin1String(kId)));
    QCOMPARE(metadata->displayOrder, order);
    // value_or(0) turns an absent year into the column's 0 for absent.
    QCOMPARE(metadata->year.value_or(0), year);
    QCOMPARE(metadata->language.has_value(), !language.isNull());
    if (!language.isNull())
        QCOMPARE(*metadata->language, language);
}

// encodeMetadata leaves out a key whose optional is empty: with language nullopt, only
// displayOrder, id and year are written, in the sorted order QJsonObject lists them.
void StoreFormatsTest::metadataWriterRoundTrip()
{
    // A new random id each run, so the expected id text comes from uuidText rather than a fixed
    // string.
    const QUuid id = QUuid::createUuid();
    const QByteArray json = StoreCoding::encodeMetadata({id, 4, 2024, std::nullopt});
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    QCOMPARE(object.keys(),
             QStringList({QStringLiteral("displayOrder"), QStringLiteral("id"), QStringLiteral("year")}));
    QCOMPARE(object.value(QStringLiteral("id")).toString(), uuidText(id));
    const auto back = readMetadataJson(json);
    QCOMPARE(back->id, id);
    QCOMPARE(back->displayOrder, 4);
    QCOMPARE(back->year, std::optional<int>(2024));
    QVERIFY(!back->language);
}

// Both record types compare and hash by id alone: pairs that differ in every other field are equal
// and hash alike, while a copy with a new id is unequal.
void StoreFormatsTest::recordsCompareByIdOnly()
{
    const QUuid id = QUuid::createUuid();
    const FileTimeline a{id, QStringLiteral("A"), QStringLiteral("/a"), 2024, SupportedLanguage::English, {}, 0};
    const FileTimeline b{id, QStringLiteral("B"), QStringLiteral("/b"), 2020, SupportedLanguage::Danish, {}, 3};
    QVERIFY(a == b);
    QCOMPARE(qHash(a), qHash(b));
    const CardFileContent c{id, utc(2024, 1, 1), QStringLiteral("x"), std::nullopt};
    const CardFileContent d{id, utc(2025, 1, 1), QStringLiteral("y"), QByteArray("z")};
    QVERIFY(c == d);
    QCOMPARE(qHash(c), qHash(d));
    QVERIFY(!(a == FileTimeline{QUuid::createUuid(), a.name, a.path, a.year, a.language, {}, a.displayOrder}));
}

// Rows show the rules: characters not allowed in folder names, control and format characters, and
// lone surrogates each become one '_'; blanks and dots are trimmed from both ends; nothing or only
// dots gives the timestamp name, while blanks, with or without dots among them, trim to an empty
// string.
void StoreFormatsTest::sanitizeFolderName_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");

    // Nothing but dots: a name from the clock's seconds since 1970.
    const QString untitled = QStringLiteral("Untitled_Timeline_%1").arg(fixedNow().toSecsSinceEpoch());
    QTest::newRow("slash and colon") << QStringLiteral("a/b:c") << QStringLiteral("a_b_c");
    QTest::newRow("two invalid") << QStringLiteral("Trip*?") << QStringLiteral("Trip__");
    QTest::newRow("blanks around") << QStringLiteral(" My Year ") << QStringLiteral("My Year");
    QTest::newRow("dots around") << QStringLiteral("..Trip..") << QStringLiteral("Trip");
    QTest::newRow("tab") << QStringLiteral("Week\tOne") << QStringLiteral("Week_One");
    QTest::newRow("line break") << QStringLiteral("Week\nOne") << QStringLiteral("Week_One");
    // NUL and U+200B, a zero-width format character, each become one '_'.
    QTest::newRow("nul and format char") << QStringLiteral("a") + QChar(0) + QStringLiteral("b\u200Bc")
                                         << QStringLiteral("a_b_c");
    // A lone high surrogate is replaced, while the complete surrogate pair of the emoji below is
    // kept.
    QTest::newRow("lone surrogate") << QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b")
                                    << QStringLiteral("a_b");
    QTest::newRow("emoji kept") << QStringLiteral("Ferie \U0001F334") << QStringLiteral("Ferie \U0001F334");
    QTest::newRow("three dots") << QStringLiteral("...") << untitled;
    QTest::newRow("empty") << QString() << untitled;
    QTest::newRow("blanks only") << QStringLiteral("   ") << QString();
    // Never a hidden folder, "." or "..".
    QTest::newRow("blank then dot") << QStringLiteral(" .hidden") << QStringLiteral("hidden");
    QTest::newRow("dot between blanks") << QStringLiteral(" . ") << QString();
    QTest::newRow("two dots between blanks") << QStringLiteral(" .. ") << QString();
    // Trimming repeats over dots and blanks until neither is left at either end, leaving only
    // Trip.
    QTest::newRow("dots and blanks mixed") << QStringLiteral(". .Trip. .") << QStringLiteral("Trip");
}

void StoreFormatsTest::sanitizeFolderName()
{
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    QCOMPARE(FileSystemDataManager::sanitizeFolderName(typed, PlenwickTest::TestClock(fixedNow()).clock()), expected);
}

void StoreFormatsTest::sanitizeBoundsLength()
{
    // Cut to a bounded number of UTF-8 bytes, on a character boundary.
    const QString longName = QString(300, QChar(0x00E6)) + QStringLiteral(" end");
    const QString bounded =
        FileSystemDataManager::sanitizeFolderName(longName, PlenwickTest::TestClock(fixedNow()).clock());
    // At most 200 bytes means at most 100 two-byte characters, and at least 90 means the cut falls
    // within the run of U+00E6.
    QVERIFY(bounded.toUtf8().size() <= 200);
    QVERIFY(bounded.size() >= 90);
    // Only U+00E6 remains, so no character was split and " end" was cut away.
    QCOMPARE(bounded, QString(bounded.size(), QChar(0x00E6)));
}

// Runs every slot with QTest's command-line handling and returns QTest::qExec's result, zero only
// when all slots pass.
int runStoreFormatsTest(int argc, char **argv)
{
    StoreFormatsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_StoreFormats.moc"
