/*
 * Qt Test suite for the week-file feature, covering the JSON record that `WeekFile` writes and
 * reads, the file names it derives from a `WeekCalendar`, and the way `WeekFileExchange` imports,
 * drops and exports such files. It also covers `YearArchive`, which bundles one file per week into
 * a zip. Import tests build a `Store` fixture for year 2025 and answer open and save panels from
 * the queues of `ScriptedDialogs`. They read outcomes from `LogCapture` lines and from the alerts
 * the dialogs record. Imports finish asynchronously and report through the `importedCardSaved`
 * signal, so those tests wait with `QSignalSpy` and the `QTRY_` macros. The local `readZip` helper
 * reopens archive bytes with libzip, so entry names, Unix modes, compression and contents can be
 * checked.
 */
#include "CardsTestSupport.h"
#include "TestSupport.h"
#include "WeekFile.h"
#include "WeekFileExchange.h"
#include "YearArchive.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimeZone>
#include <zip.h>

using namespace CardsTest;

namespace {

// Card ids in log lines are compared in this form: no braces, upper-case hex.
QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// Invalid JSON or a non-object document yields an empty object, so later key and value checks fail
// instead of crashing.
QJsonObject objectOf(const QByteArray &bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

// `extra` is spliced in as raw text after the timestamp value, so it must start with a comma and
// be a valid JSON fragment. For example, `weekJson("2025")` gives `{"timestamp": "2025"}`.
QByteArray weekJson(const QString &timestamp, const QString &extra = {})
{
    return QStringLiteral("{\"timestamp\": \"%1\"%2}").arg(timestamp, extra).toUtf8();
}

// One archive member as read back by `readZip`, with `data` holding the uncompressed bytes.
struct ZipEntry
{
    QString name;
    QByteArray data;
    // Unix mode taken from the upper 16 bits of the external attributes, e.g. 0100644 for a
    // regular file.
    quint32 mode = 0;
    zip_uint16_t method = 0;
};

// Reads every member in archive index order. If libzip cannot open the bytes as a consistent
// archive, the result is an empty list, which the size check in the archive test then catches.
QList<ZipEntry> readZip(const QByteArray &bytes)
{
    QList<ZipEntry> entries;
    zip_error_t error;
    zip_error_init(&error);
    // The final 0 tells libzip not to free the buffer. `bytes` stays alive here until the archive
    // is discarded below.
    zip_source_t *source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
    // `ZIP_CHECKCONS` makes opening fail on an inconsistent central directory, so a malformed
    // archive shows up as an empty list.
    zip_t *archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        // The archive did not take over the source when opening failed, so it is released here.
        zip_source_free(source);
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        ZipEntry entry;
        zip_stat_t stat;
        // Fills the name, uncompressed size and compression method for entry i.
        zip_stat_index(archive, zip_uint64_t(i), 0, &stat);
        entry.name = QString::fromUtf8(stat.name);
        entry.method = stat.comp_method;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, zip_uint64_t(i), 0, &system, &attributes);
        // The `system` byte is not checked. The shift alone keeps the Unix mode bits.
        entry.mode = attributes >> 16;
        // Directory entries have size 0 and keep empty data, with no file handle opened.
        if (stat.size > 0) {
            zip_file_t *file = zip_fopen_index(archive, zip_uint64_t(i), 0);
            entry.data.resize(qsizetype(stat.size));
            zip_fread(file, entry.data.data(), stat.size);
            zip_fclose(file);
        }
        entries.append(entry);
    }
    // Closes the read-only archive without writing anything. This also releases the buffer source.
    zip_discard(archive);
    return entries;
}

} // namespace

// QtTest runs the private slots in declaration order, and the `_data` slots feed the table rows to
// their matching test.
class WeekFilesTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this once before the first test function.
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    void recordIsWrittenAsTheWeekFile();
    void recordsAreReadStrictly_data();
    void recordsAreReadStrictly();
    void fileNamesFollowTheCalendar();

    void menuImportMovesTheWeekIntoTheYear();
    void menuImportFailures_data();
    void menuImportFailures();
    void importIntoAnOccupiedWeekOverwritesNothing();
    void droppedFiles();
    void exportWritesTheRecordUnderItsDefaultName();

    void archiveHoldsOneWeekFilePerWeekOfTheYear();
    void archiveIsAValidZipBuiltInMemory();
    void archiveFailureLeavesNoFile();
};

// A record serializes with `notes` always present and `timestamp` in whole UTC seconds with a Z
// suffix. `imageData` appears only when non-empty and `id` never does. Parsing that text gives
// back the notes and the decoded picture bytes.
void WeekFilesTest::recordIsWrittenAsTheWeekFile()
{
    const QUuid id = QUuid::createUuid();
    // The 750 milliseconds here test that the serializer drops fractions of a second.
    CardFileContent plain{id, QDateTime(QDate(2025, 3, 5), QTime(15, 30, 12, 750), QTimeZone::utc()), std::nullopt,
                          std::nullopt};
    const QJsonObject bare = objectOf(WeekFile::serialize(plain));
    // `QJsonObject::keys()` are sorted, so the expected list is alphabetical, not in writing
    // order.
    QCOMPARE(bare.keys(), QStringList({"notes", "timestamp"}));
    // `toString` returns the fallback only when the value is not a string, so an empty result
    // proves that missing notes are written as "".
    QCOMPARE(bare.value("notes").toString("absent"), QString());
    QCOMPARE(bare.value("timestamp").toString(), QString("2025-03-05T15:30:12Z"));

    // Present-but-empty picture data is still omitted from the output.
    plain.imageData = QByteArray();
    QVERIFY(!objectOf(WeekFile::serialize(plain)).contains("imageData"));

    // A quote and a newline in the notes must be escaped by the serializer for the round trip
    // below to compare equal.
    plain.notes = QStringLiteral("Sunny \"week\"\nby the sea");
    // `imageData` carries base64 text, which the parser decodes. "aGVsbG8=" comes back as "hello"
    // on the last line.
    plain.imageData = QByteArray("aGVsbG8=");
    const QJsonObject full = objectOf(WeekFile::serialize(plain));
    QCOMPARE(full.value("imageData").toString(), QString("aGVsbG8="));
    QVERIFY(!full.contains("id"));

    // Read back: the date at whole seconds, the same notes, the picture's bytes.
    const WeekFile::ReadResult back = WeekFile::parse(WeekFile::serialize(plain));
    QVERIFY(back.record);
    // 15:30:12.750 reads back as 15:30:12, because only whole seconds were written.
    QCOMPARE(back.record->timestamp, QDateTime(QDate(2025, 3, 5), QTime(15, 30, 12), QTimeZone::utc()));
    QCOMPARE(*back.record->notes, *plain.notes);
    QCOMPARE(*back.record->imageBytes, QByteArray("hello"));
}

// Each row gives the JSON text, the expected `WeekFile::Failure` as an int, and whether the parsed
// record should carry notes and a picture.
void WeekFilesTest::recordsAreReadStrictly_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("failure");
    QTest::addColumn<bool>("hasNotes");
    QTest::addColumn<bool>("hasPicture");

    using F = WeekFile::Failure;
    // All three fields valid, so the record has both notes and decoded picture bytes.
    QTest::newRow("complete") << weekJson("2025-03-05T15:30:00Z", ", \"notes\": \"x\", \"imageData\": \"aGVsbG8=\"")
                              << int(F::None) << true << true;
    // A +01:00 offset is accepted: 16:30+01:00 is 15:30Z, which the test checks after `toUTC`. An
    // `id` field is ignored.
    QTest::newRow("offset, id ignored") << weekJson("2025-03-05T16:30:00+01:00", ", \"id\": \"nope\"") << int(F::None)
                                        << false << false;
    // An empty string still counts as notes being present.
    QTest::newRow("empty notes kept") << weekJson("2025-03-05T15:30:00Z", ", \"notes\": \"\"") << int(F::None) << true
                                      << false;
    // Non-string notes are dropped silently and do not fail the read.
    QTest::newRow("notes of another type")
        << weekJson("2025-03-05T15:30:00Z", ", \"notes\": 7") << int(F::None) << false << false;
    // Base64 broken by a line break is not accepted, but the record still reads without a picture.
    QTest::newRow("picture with a line break")
        << weekJson("2025-03-05T15:30:00Z", ", \"imageData\": \"aGVs\\nbG8=\"") << int(F::None) << false << false;
    // Text that is not base64 likewise only loses the picture.
    QTest::newRow("picture not base64") << weekJson("2025-03-05T15:30:00Z", ", \"imageData\": \"***\"") << int(F::None)
                                        << false << false;
    // Fractional seconds make the timestamp invalid rather than being rounded or truncated.
    QTest::newRow("fractional seconds") << weekJson("2025-03-05T15:30:00.250Z") << int(F::BadTimestamp) << false
                                        << false;
    // A date without a time is rejected as a timestamp.
    QTest::newRow("date only") << weekJson("2025-03-05") << int(F::BadTimestamp) << false << false;
    // A numeric timestamp is rejected even though it is a plausible epoch value.
    QTest::newRow("timestamp a number") << QByteArray("{\"timestamp\": 1741188600}") << int(F::BadTimestamp) << false
                                        << false;
    // A missing timestamp is reported as `BadTimestamp`, not as a separate failure.
    QTest::newRow("no timestamp") << QByteArray("{\"notes\": \"x\"}") << int(F::BadTimestamp) << false << false;
    // Valid JSON whose top level is an array fails with `NotAnObject`.
    QTest::newRow("array") << QByteArray("[{\"timestamp\": \"2025-03-05T15:30:00Z\"}]") << int(F::NotAnObject) << false
                           << false;
    // Text that is not JSON at all fails with `NotJson`.
    QTest::newRow("not JSON") << QByteArray("timestamp: today") << int(F::NotJson) << false << false;
    // Zero bytes are reported as `NotJson`.
    QTest::newRow("empty") << QByteArray() << int(F::NotJson) << false << false;
    // Brackets inside text do not nest, also after an escaped quote.
    QTest::newRow("brackets in the notes")
        << weekJson("2025-03-05T15:30:00Z", ", \"notes\": \"\\\\\\\"" + QString(600, QLatin1Char('[')) + "\\\\\"")
        << int(F::None) << true << false;
    // 100000 nested arrays are balanced JSON, yet the parser must refuse them with `NotJson`.
    QTest::newRow("deeply nested") << weekJson(
        "2025-03-05T15:30:00Z", ", \"x\": " + QString(100000, QLatin1Char('[')) + QString(100000, QLatin1Char(']')))
                                   << int(F::NotJson) << false << false;
}

// A record is present exactly when the failure is `None`. All accepted rows stand for the same
// instant, so one UTC comparison serves every row.
void WeekFilesTest::recordsAreReadStrictly()
{
    QFETCH(QByteArray, json);
    QFETCH(int, failure);
    QFETCH(bool, hasNotes);
    QFETCH(bool, hasPicture);

    const WeekFile::ReadResult result = WeekFile::parse(json);
    QCOMPARE(int(result.failure), failure);
    QCOMPARE(result.record.has_value(), failure == int(WeekFile::Failure::None));
    if (result.record) {
        // `toUTC` makes the +01:00 row compare equal to the Z rows.
        QCOMPARE(result.record->timestamp.toUTC(), QDateTime(QDate(2025, 3, 5), QTime(15, 30), QTimeZone::utc()));
        QCOMPARE(result.record->notes.has_value(), hasNotes);
        QCOMPARE(result.record->imageBytes.has_value(), hasPicture);
    }
}

// The default name is the calendar year, an underscore and the unpadded week number. The archive
// name is the given year, "_week_" and a two-digit week. For example, 12 Feb 2025 is week 7 under
// en_US, which gives "2025_7.week".
void WeekFilesTest::fileNamesFollowTheCalendar()
{
    const auto us = calendar("en_US");
    QCOMPARE(WeekFile::defaultFileName(utc(2025, 2, 12), *us), QString("2025_7.week"));
    // 30 December 2024 lies in week 1 of 2025: the name keeps the calendar year.
    QCOMPARE(WeekFile::defaultFileName(utc(2024, 12, 30), *us), QString("2024_1.week"));
    QCOMPARE(WeekFile::archiveEntryName(2026, utc(2026, 1, 28), *us), QString("2026_week_05.week"));
    // 22 Dec 2026 is week 52, already two digits, so no zero is added.
    QCOMPARE(WeekFile::archiveEntryName(2026, utc(2026, 12, 22), *us), QString("2026_week_52.week"));

    // The menu import's move: week 10's Wednesday of 2023 at 15:30 becomes week
    // 10's Wednesday of 2025 at midnight, in both week rules.
    for (const QByteArray locale : {QByteArray("en_US"), QByteArray("da_DK")}) {
        // en_US and da_DK number weeks differently, so the move is checked under both rules.
        const auto cal = calendar(locale);
        // 8 March 2023 is a Wednesday, and the test pins that weekday as component value 4 in both
        // locales.
        const QDateTime source = utc(2023, 3, 8, 15, 30);
        const WeekCalendar::Components before = cal->components(source);
        // The test requires a value here. The result keeps the week number and weekday, takes the
        // target year for week numbering, and is set to midnight.
        const std::optional<QDateTime> moved = WeekFile::moveIntoYear(source, 2025, *cal);
        QVERIFY(moved);
        const WeekCalendar::Components after = cal->components(*moved);
        QCOMPARE(after.yearForWeekOfYear, 2025);
        QCOMPARE(after.weekOfYear, before.weekOfYear);
        QCOMPARE(after.weekday, before.weekday);
        QCOMPARE(after.weekday, 4);
        QCOMPARE(moved->time(), QTime(0, 0));
    }
}

// A menu import opens a panel and reads the chosen file. It moves the record into the selected
// year and saves it as a new card with a fresh id, then selects that card and logs the save under
// the fixture's timeline name.
void WeekFilesTest::menuImportMovesTheWeekIntoTheYear()
{
    Store s(2025);
    ScriptedDialogs dialogs;
    PlenwickTest::LogCapture log;
    WeekFileExchange exchange(s.store.get(), nullptr);
    QSignalSpy imported(&exchange, &WeekFileExchange::importedCardSaved);

    // The file stores the JPEG as base64, and the saved card holds the same base64 text.
    const QByteArray picture = jpegBytes(8, 8, Qt::red);
    const QString path = writeFile(s.root() + "/memory.week",
                                   weekJson("2023-03-08T15:30:00Z",
                                            QStringLiteral(", \"id\": \"0B5C6E2A-5D1C-4C3E-9F00-1234567890AB\", "
                                                           "\"notes\": \"Snow!\", \"imageData\": \"%1\"")
                                                .arg(QString::fromLatin1(picture.toBase64()))));
    // The answer must be queued before the call, because `importWeekFile` asks the dialogs for a
    // path.
    dialogs.openAnswers.enqueue(path);
    exchange.importWeekFile(s.year);
    QTRY_COMPARE(imported.count(), 1);

    const CardFileContent card = imported.at(0).at(0).value<CardFileContent>();
    // The id in the file is ignored, so the saved card's id differs from it.
    QVERIFY(card.id != QUuid("{0B5C6E2A-5D1C-4C3E-9F00-1234567890AB}"));
    // Week 10's Wednesday of 2025 is 5 March, and the time becomes midnight.
    QCOMPARE(card.timestamp, utc(2025, 3, 5, 0, 0));
    QCOMPARE(*card.notes, QString("Snow!"));
    QCOMPARE(*card.imageData, picture.toBase64());
    // The imported card becomes the selected one in the timeline.
    QCOMPARE(s.store->selectedTimelineCards().constFirst().id, card.id);
    QVERIFY(log.hasLine("[Import] Imported and saved card: " + idText(card.id) + " to Travels"));

    // A file without notes gives empty notes; a cancelled panel does nothing.
    dialogs.openAnswers.enqueue(
        writeFile(s.root() + "/bare.week", weekJson("2023-05-10T08:00:00Z", ", \"notes\": \"\"")));
    exchange.importWeekFile(s.year);
    QTRY_COMPARE(imported.count(), 2);
    QCOMPARE(imported.at(1).at(0).value<CardFileContent>().notes, std::optional<QString>(QString()));
    // With the answer queue now empty, the panel acts as cancelled.
    exchange.importWeekFile(s.year);
    QCOMPARE(dialogs.calls.count("open"), 3);
    QCOMPARE(exchange.pendingImports(), 0);
    // Waiting for writes and then delivering posted events lets any late signal arrive before the
    // count is checked.
    s.store->waitForPendingWrites();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(imported.count(), 2);
}

// Columns: the file content; a size override (-1 keeps the content's own size, 0 deletes the file,
// a positive value resizes it); the expected log line, where %1 becomes the path; whether that
// line is logged at warning level; and the start of the alert text.
void WeekFilesTest::menuImportFailures_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("size"); // -1: the content's own size
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("warning"); // the line is a warning, not an ordinary line
    QTest::addColumn<QString>("alert");

    const QString notAWeekFile = QString::fromUtf8("\u201Cbroken.week\u201D is not a week file.");
    const QString noDate = QString::fromUtf8("\u201Cbroken.week\u201D has no valid date");
    // JSON that cannot be parsed logs a warning naming the full path.
    QTest::newRow("not JSON") << QByteArray("not json") << qint64(-1)
                              << "[Import] Error processing uploaded .week file %1: " << true << notAWeekFile;
    QTest::newRow("0 bytes") << QByteArray() << qint64(-1)
                             << "[Import] Error processing uploaded .week file %1: " << true << notAWeekFile;
    // A top-level array gets its own warning, naming only the file name.
    QTest::newRow("array") << QByteArray("[]") << qint64(-1)
                           << "[Import] Could not deserialize week file JSON from broken.week." << true << notAWeekFile;
    // Timestamp failures are logged at info level, not as warnings, and the alert speaks of a
    // missing date.
    QTest::newRow("timestamp a number") << QByteArray("{\"timestamp\": 5, \"notes\": \"x\"}") << qint64(-1)
                                        << "[Import] Invalid week file JSON: Missing or malformed timestamp." << false
                                        << noDate;
    QTest::newRow("no timestamp") << QByteArray("{\"notes\": \"x\"}") << qint64(-1)
                                  << "[Import] Invalid week file JSON: Missing or malformed timestamp." << false
                                  << noDate;
    QTest::newRow("fractional seconds") << weekJson("2025-03-05T15:30:00.5Z") << qint64(-1)
                                        << "[Import] Invalid week file JSON: Missing or malformed timestamp." << false
                                        << noDate;
    QTest::newRow("date only") << weekJson("2025-03-05") << qint64(-1)
                               << "[Import] Invalid week file JSON: Missing or malformed timestamp." << false << noDate;
    // The content is a valid record, so only the resized length, one byte over `maximumFileBytes`,
    // can cause this failure.
    QTest::newRow("too large") << weekJson("2025-03-05T15:30:00Z") << WeekFile::maximumFileBytes + 1
                               << "[Import] Error processing uploaded .week file %1: the file is larger than 96 MB"
                               << true << QString::fromUtf8("\u201Cbroken.week\u201D is too large to be a week file.");
    // The file is written and then removed, so the import meets a path that no longer exists.
    QTest::newRow("missing") << QByteArray("gone") << qint64(0)
                             << "[Import] Error processing uploaded .week file %1: no such file" << true
                             << QString::fromUtf8("\u201Cbroken.week\u201D could not be read.");
}

// Each failure keeps its log line, says in an alert what went wrong, and
// writes nothing.
void WeekFilesTest::menuImportFailures()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, size);
    QFETCH(QString, line);
    QFETCH(bool, warning);
    QFETCH(QString, alert);

    Store s(2025);
    ScriptedDialogs dialogs;
    PlenwickTest::LogCapture log;
    WeekFileExchange exchange(s.store.get(), nullptr);
    const QString path = writeFile(s.root() + "/broken.week", content);
    // Resizing extends the file without writing data, so the large case stays cheap.
    if (size == 0)
        QVERIFY(QFile::remove(path));
    else if (size > 0)
        QVERIFY(QFile(path).resize(size)); // sparse: no disk space used
    exchange.importWeekFileFrom(path, s.year);
    // `%1` becomes the file's path. The full log is printed if the line never appears.
    QTRY_VERIFY2(log.contains(line.arg(path), warning ? QtWarningMsg : QtInfoMsg), qPrintable(log.lines().join('\n')));
    // Each failure gives exactly one alert with this title and no other dialog call.
    QTRY_COMPARE(dialogs.calls, QStringList({"alert Week File Not Imported"}));
    QVERIFY2(dialogs.alertMessages.constFirst().startsWith(alert), qPrintable(dialogs.alertMessages.constFirst()));
    QCOMPARE(exchange.pendingImports(), 0);
    s.store->waitForPendingWrites();
    // No card file is created for a failed import.
    QVERIFY(s.cardFiles().isEmpty());
}

// The occupied week keeps its card, and the user is told why the week was not
// imported: by the menu (moved into the year) and by a drop (the file's date).
void WeekFilesTest::importIntoAnOccupiedWeekOverwritesNothing()
{
    // The 4 March 2025 card occupies week 10. The menu import moves a 2023 week-10 record onto
    // that week. The drop keeps its own date of 6 March 2025, which is also in week 10, so both
    // imports clash with the existing card.
    Store s(2025);
    const CardFileContent existing = card(utc(2025, 3, 4, 9, 0), QStringLiteral("Already here"));
    QVERIFY(s.save(existing));
    // This snapshot of the file's bytes shows below that the existing card is left untouched.
    const QByteArray before = s.readCardFile("2025_10.week");
    ScriptedDialogs dialogs;
    PlenwickTest::LogCapture log;
    WeekFileExchange exchange(s.store.get(), nullptr);
    QSignalSpy imported(&exchange, &WeekFileExchange::importedCardSaved);

    exchange.importWeekFileFrom(
        writeFile(s.root() + "/other.week", weekJson("2023-03-08T15:30:00Z", ", \"notes\": \"Lost?\"")), s.year);
    QTRY_VERIFY(log.hasLine("[Import] Failed to save imported card via fileDataManager.", QtWarningMsg));
    QTRY_COMPARE(dialogs.calls, QStringList({"alert Week File Not Imported"}));
    QCOMPARE(dialogs.alertMessages.constFirst(),
             QString("This year already has a card for week 10. Delete that card first to import this week in its "
                     "place."));

    // A drop uses the file's date as it is, without moving it into the year.
    exchange.handleWeekFileDrop(
        {QUrl::fromLocalFile(writeFile(s.root() + "/same.week", weekJson("2025-03-06T10:00:00Z")))}, s.year);
    QTRY_VERIFY(log.hasLine("[Drop] Failed to save imported card via fileDataManager.", QtWarningMsg));
    QTRY_COMPARE(dialogs.alertMessages.size(), 2);
    QVERIFY(dialogs.alertMessages.at(1).startsWith("This year already has a card for week 10."));

    QCOMPARE(imported.count(), 0);
    QCOMPARE(s.readCardFile("2025_10.week"), before);
    QCOMPARE(s.store->selectedTimelineCards().size(), 1);
    QCOMPARE(s.cardFiles().size(), 1);
}

// Drops that cannot be taken at all (wrong extension, no selected year, a non-local URL, an empty
// list) only log a line. Taken drops import only the first URL and keep the file's date, while a
// broken picture is silently left out.
void WeekFilesTest::droppedFiles()
{
    Store s(2025);
    ScriptedDialogs dialogs;
    PlenwickTest::LogCapture log;
    WeekFileExchange exchange(s.store.get(), nullptr);
    QSignalSpy imported(&exchange, &WeekFileExchange::importedCardSaved);

    // The upper-case extension still counts as a week file, and its picture breaks base64 with a
    // line break.
    const QString upper =
        writeFile(s.root() + "/Holiday.WEEK", weekJson("2023-03-08T15:30:00Z", ", \"imageData\": \"aGVs\\nbG8=\""));
    const QString second = writeFile(s.root() + "/second.week", weekJson("2023-06-08T15:30:00Z"));
    const QString text = writeFile(s.root() + "/notes.txt", "hello");

    exchange.handleWeekFileDrop({QUrl::fromLocalFile(text)}, s.year);
    QVERIFY(log.hasLine("[Drop] Dropped file is not a .week file: notes.txt"));
    exchange.handleWeekFileDrop({QUrl::fromLocalFile(upper)}, std::nullopt);
    QVERIFY(log.hasLine("[Drop] No year selected to import .week file into."));
    // A web URL is not a local file, so it is logged the same way as the empty list on the next
    // line.
    exchange.handleWeekFileDrop({QUrl("https://example.com/a.week")}, s.year);
    exchange.handleWeekFileDrop({}, s.year);
    QCOMPARE(log.count("[Drop] No valid file provider found for .week drop."), 2);
    // None of the rejected drops started any read or save.
    QCOMPARE(exchange.pendingDrops(), 0);

    // Of several files only the first is taken; the drop keeps the file's own date.
    log.clear();
    exchange.handleWeekFileDrop({QUrl::fromLocalFile(upper), QUrl::fromLocalFile(second), QUrl::fromLocalFile(text)},
                                s.year);
    QTRY_COMPARE(imported.count(), 1);
    const CardFileContent card = imported.at(0).at(0).value<CardFileContent>();
    QCOMPARE(card.timestamp, utc(2023, 3, 8, 15, 30));
    QVERIFY(!card.imageData); // undecodable picture: imported without it, silently
    // Only the first URL is processed: the second week file and the text file leave no log line.
    QCOMPARE(log.lines().filter("[Drop]"),
             QStringList({"[Drop] Processing dropped .week file: " + upper,
                          "[Drop] Imported and saved card: " + idText(card.id) + " to Travels"}));
    // No other file is being read or saved.
    QCOMPARE(exchange.pendingDrops(), 0);
    s.store->waitForPendingWrites();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(imported.count(), 1);

    // "[1]" parses as JSON but is not an object, so this takes the deserialize-failure path, which
    // drops log with "postcard" wording.
    exchange.handleWeekFileDrop({QUrl::fromLocalFile(writeFile(s.root() + "/bad.week", "[1]"))}, s.year);
    QTRY_VERIFY(log.hasLine("[Drop] Could not deserialize postcard JSON from bad.week.", QtWarningMsg));
    QTRY_COMPARE(dialogs.calls, QStringList({"alert Week File Not Imported"}));
    QVERIFY(dialogs.alertMessages.at(0).startsWith(QString::fromUtf8("\u201Cbad.week\u201D is not a week file.")));
    // A bare "2025" is not a full timestamp, so this takes the no-valid-date path.
    exchange.handleWeekFileDrop({QUrl::fromLocalFile(writeFile(s.root() + "/late.week", weekJson("2025")))}, s.year);
    QTRY_VERIFY(log.hasLine("[Drop] Invalid postcard JSON: Missing or malformed timestamp."));
    QTRY_COMPARE(dialogs.alertMessages.size(), 2);
    QVERIFY(dialogs.alertMessages.at(1).startsWith(QString::fromUtf8("\u201Clate.week\u201D has no valid date")));
    // Files not taken at all (another extension, no year) are no import failure.
    QCOMPARE(dialogs.calls.size(), 2);
}

// Export offers the record's default file name with the ".week" filter and writes the serialized
// record. A cancelled panel writes and logs nothing.
void WeekFilesTest::exportWritesTheRecordUnderItsDefaultName()
{
    auto dir = PlenwickTest::makeTempDir();
    const auto cal = calendar("en_US");
    ScriptedDialogs dialogs;
    PlenwickTest::LogCapture log;

    // Without notes or picture, the written object has only the "notes" and "timestamp" keys.
    const CardFileContent bare = card(utc(2025, 2, 12, 10, 0));
    const QString target = dir->path() + "/2025_7.week";
    dialogs.saveAnswers.enqueue(target);
    WeekFileExchange::exportWeekWithSavePanel(bare, *cal, nullptr);
    // The recorded call shows the suggested name and the extension passed to the panel.
    QCOMPARE(dialogs.calls, QStringList({"save 2025_7.week .week"}));
    QVERIFY(log.hasLine("Week file exported to: " + target));
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject written = objectOf(file.readAll());
    QCOMPARE(written.keys(), QStringList({"notes", "timestamp"}));
    QCOMPARE(written.value("timestamp").toString(), QString("2025-02-12T10:00:00Z"));

    // Cancelled: nothing written or logged. Unwritable: the error line.
    log.clear();
    // The save queue is now empty, so the panel acts as cancelled.
    WeekFileExchange::exportWeekWithSavePanel(bare, *cal, nullptr);
    QVERIFY(log.lines().isEmpty());
    // The parent directory does not exist, and the write returns false instead of creating it.
    QVERIFY(!WeekFileExchange::writeWeekFile(dir->path() + "/missing/x.week", bare));
    QVERIFY(log.contains("Error exporting week file: ", QtWarningMsg));
}

// Only cards whose week belongs to 2026 are kept, one per week, sorted by week number. For
// example, 30 Dec 2025 lies in 2026 week 1 and becomes "2026_week_01.week", while 3 June 2025 is
// left out.
void WeekFilesTest::archiveHoldsOneWeekFilePerWeekOfTheYear()
{
    const auto cal = calendar("en_US");
    // Newest first, as the store lists them.
    const QList<CardFileContent> cards = {
        card(utc(2026, 12, 22), QStringLiteral("last")),
        card(utc(2026, 1, 30), QStringLiteral("later in week 5")),
        card(utc(2026, 1, 27), QStringLiteral("earlier in week 5"), QByteArray("aGVsbG8=")),
        card(utc(2025, 12, 30), QStringLiteral("week 1 begins in December")),
        card(utc(2025, 6, 3), QStringLiteral("another year")),
    };
    // The cards arrive newest first, so the ascending order of the result comes from
    // `entriesForYear`, not from the input.
    const QList<YearArchive::Entry> entries = YearArchive::entriesForYear(cards, 2026, *cal);
    QStringList names;
    for (const auto &entry : entries)
        names << entry.name;
    QCOMPARE(names, QStringList({"2026_week_01.week", "2026_week_05.week", "2026_week_52.week"}));
    // The earliest card of a week is the one kept.
    const QJsonObject week5 = objectOf(entries.at(1).data);
    // Week 5 has cards on 27 and 30 January, and the earlier one's notes and picture are written.
    QCOMPARE(week5.value("notes").toString(), QString("earlier in week 5"));
    QCOMPARE(week5.value("imageData").toString(), QString("aGVsbG8="));
    // The entry keeps the card's real December 2025 timestamp even though its name uses 2026.
    QCOMPARE(objectOf(entries.at(0).data).value("timestamp").toString(), QString("2025-12-30T12:00:00Z"));
}

// The export writes one folder entry and then one deflated file per week, in week order, over an
// existing file. `TMPDIR` points at an empty directory that must stay empty, which shows the
// archive is built without temporary files there.
void WeekFilesTest::archiveIsAValidZipBuiltInMemory()
{
    auto dir = PlenwickTest::makeTempDir();
    auto emptyTemp = PlenwickTest::makeTempDir();
    const QByteArray oldTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", emptyTemp->path().toLocal8Bit());
    const auto cal = calendar("en_US");
    QList<CardFileContent> cards;
    for (int week = 52; week >= 1; --week)
        cards << card(*cal->date(2026, week, 2, 9), QStringLiteral("Week %1").arg(week));
    const FileTimeline year{QUuid::createUuid(), "My Timeline", dir->path(), 2026, SupportedLanguage::English, {}, 0};
    // The default name is the timeline name, an underscore and the year, with ".zip".
    QCOMPARE(YearArchive::defaultFileName(year), QString("My Timeline_2026.zip"));
    FileTimeline percent = year; // a name with a placeholder of its own stays as it is
    percent.name = QStringLiteral("Trip%1");
    // A "%1" already in the name is kept literally, not filled with the year.
    QCOMPARE(YearArchive::defaultFileName(percent), QString("Trip%1_2026.zip"));

    PlenwickTest::LogCapture log;
    // An older file already sits at the destination, and the export replaces it.
    const QString destination = writeFile(dir->path() + "/My Timeline_2026.zip", "an older file");
    QVERIFY(YearArchive::exportYear(year, cards, *cal, destination));
    QVERIFY(log.hasLine("Year 2026 exported as zip to: " + destination));
    QVERIFY(QDir(emptyTemp->path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    // Restored before the zip is inspected, since only the export had to be watched.
    qputenv("TMPDIR", oldTemp);

    QFile zip(destination);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const QList<ZipEntry> entries = readZip(zip.readAll());
    // 53 entries: one folder entry plus one file for each of the 52 weeks.
    QCOMPARE(entries.size(), 53);
    const QString folder = entries.constFirst().name;
    QVERIFY(folder.endsWith('/'));
    // The folder is named by a UUID in upper case, with a trailing slash marking it as a
    // directory.
    QVERIFY(!QUuid::fromString(folder.chopped(1)).isNull());
    QCOMPARE(folder.chopped(1), folder.chopped(1).toUpper());
    // 040755 is a directory mode with rwxr-xr-x permissions.
    QCOMPARE(entries.constFirst().mode, 040755u);
    for (int i = 1; i < entries.size(); ++i) {
        // Entry i holds week i, so the names run from 01 to 52 with zero padding.
        QCOMPARE(entries[i].name, folder + QStringLiteral("2026_week_%1.week").arg(i, 2, 10, QLatin1Char('0')));
        // 0100644 is a regular file with rw-r--r-- permissions.
        QCOMPARE(entries[i].mode, 0100644u);
        QCOMPARE(entries[i].method, zip_uint16_t(ZIP_CM_DEFLATE));
        QCOMPARE(objectOf(entries[i].data).value("notes").toString(), QStringLiteral("Week %1").arg(i));
    }

    // `unzip -t` adds an outside check of the archive, and the test is skipped where the tool is
    // missing.
    const QString unzip = QStandardPaths::findExecutable("unzip");
    if (unzip.isEmpty())
        QSKIP("unzip is not installed");
    QProcess test;
    test.start(unzip, {"-t", destination});
    QVERIFY(test.waitForFinished(30000));
    QCOMPARE(test.exitCode(), 0);
    QVERIFY(test.readAllStandardOutput().contains("No errors detected"));
}

// Exporting into a directory that does not exist fails with a warning and leaves neither the
// archive nor the directory behind.
void WeekFilesTest::archiveFailureLeavesNoFile()
{
    auto dir = PlenwickTest::makeTempDir();
    const auto cal = calendar("en_US");
    const FileTimeline year{QUuid::createUuid(), "Y", dir->path(), 2026, SupportedLanguage::English, {}, 0};
    PlenwickTest::LogCapture log;
    QVERIFY(!YearArchive::exportYear(year, {card(utc(2026, 3, 3))}, *cal, dir->path() + "/missing/Y_2026.zip"));
    QVERIFY(log.contains("Error exporting year to zip: ", QtWarningMsg));
    QVERIFY(!QFile::exists(dir->path() + "/missing"));
}

// Creates the application object and runs every private slot of `WeekFilesTest`.
QTEST_MAIN(WeekFilesTest)
#include "tst_week_files.moc"
