// The program's lines go through Qt's logging: a room's call sites log in its
// own category, "❌" lines and the store's failure lines ("Error ...") as
// warnings, so the logging rules can quiet one room, or every room's ordinary
// lines, and keep the warnings. The handler writes the
// lines to standard output exactly as they are given, and leaves Qt's own
// messages where they went before.

#include "CardRowsDecoder.h"
#include "Log.h"
#include "MemorySecretStore.h"
#include "StoreLog.h"
#include "SupabaseManager.h"
#include "SyncLog.h"
#include "TestStore.h"
#include "TestSupport.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QSet>
#include <QtTest>
#include <thread>
#include <vector>

namespace {

using Entry = PlenwickTest::LogCapture::Entry;

// What a child process writes through the handler (see writeLines()).
const QString kStoreLine = QStringLiteral("[FSDM] Loaded 3 timelines.");
// The leading blanks, quotes, check mark, percent sign and trailing blank must reach standard
// output unchanged, because standardOutputHasTheLinesAsTheyAre compares the bytes exactly.
const QString kSyncLine = QStringLiteral("  - Card 5/2025: 100% ✓ \"notes\" ");
const QString kSyncWarning = QStringLiteral("❌ Not authenticated");
// 4 threads × 300 lines gives the 1200 lines that linesFromManyThreadsStayWhole counts.
constexpr int kThreads = 4;
constexpr int kLinesPerThread = 300;

QString threadLine(int thread, int line)
{
    return QStringLiteral("[FSDM] thread %1 line %2 ").arg(thread).arg(line) + QString(1000, QLatin1Char('x'));
}

// The child's part: a line of each kind, and one of Qt's own warnings; or, with
// --threads, many long lines from several threads at once.
int writeLines(bool threads)
{
    // The handler is installed before anything is logged, so every line below goes through it. No
    // QCoreApplication exists in this process.
    installPlenwickLogHandler();
    if (!threads) {
        qCInfo(lcStore).noquote() << kStoreLine;
        qCInfo(lcSync).noquote() << kSyncLine;
        qCWarning(lcSync).noquote() << kSyncWarning;
        // This is uncategorised, so Qt puts it in the "default" category. The pattern row expects
        // it on standard error as "warning default| …".
        qWarning("Qt's own warning");
        return 0;
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLinesPerThread; ++i)
                qCInfo(lcStore).noquote() << threadLine(t, i);
        });
    }
    // All writers are joined before returning, so every line is written before the process exits.
    for (std::thread &writer : writers)
        writer.join();
    return 0;
}

struct ChildOutput
{
    QByteArray out;
    QByteArray err;
};

// Runs this same test binary again with --write-lines. Inherited QT_LOGGING_RULES and
// QT_MESSAGE_PATTERN are removed, so only the row's variables apply. Each "NAME=value" is split at
// its first '=': "QT_LOGGING_RULES=plenwick.sync.info=false" sets QT_LOGGING_RULES to
// "plenwick.sync.info=false".
ChildOutput runChild(const QStringList &arguments, const QStringList &environment)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    for (const QString &variable : environment)
        env.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--write-lines")} + arguments);
    // After 60 s, a crash or a nonzero exit, both outputs come back empty, and the caller's
    // comparisons then fail.
    if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return {};
    return {child.readAllStandardOutput(), child.readAllStandardError()};
}

// "plenwick.sync warning", ...
QString kindOf(const Entry &entry)
{
    // QtFatalMsg has no entry, so it falls to the "fatal" default in value().
    static const QMap<QtMsgType, QString> levels{{QtDebugMsg, QStringLiteral("debug")},
                                                 {QtInfoMsg, QStringLiteral("info")},
                                                 {QtWarningMsg, QStringLiteral("warning")},
                                                 {QtCriticalMsg, QStringLiteral("critical")}};
    // For example, a warning in category "plenwick.sync" gives "plenwick.sync warning", the same
    // form as the keys of callSites and the "kept" column.
    return entry.category + QLatin1Char(' ') + levels.value(entry.type, QStringLiteral("fatal"));
}

// Lists each entry as "kind: text", one per line, for the failure messages.
QString describe(const QList<Entry> &entries)
{
    QStringList lines;
    for (const Entry &entry : entries)
        lines.append(kindOf(entry) + QStringLiteral(": ") + entry.text);
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class LoggingTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { PlenwickTest::pinEnvironment(); }
    // Resets the rules after every row, so one row's quieting does not carry into the next row or
    // test.
    void cleanup() { QLoggingCategory::setFilterRules(QString()); }

    void callSitesLogInTheirRoomsCategory_data();
    void callSitesLogInTheirRoomsCategory();
    void standardOutputHasTheLinesAsTheyAre_data();
    void standardOutputHasTheLinesAsTheyAre();
    void linesFromManyThreadsStayWhole();
};

void LoggingTest::callSitesLogInTheirRoomsCategory_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QStringList>("kept"); // the kinds of line that still come

    const QString store = QStringLiteral("plenwick.store info");
    const QString storeWarning = QStringLiteral("plenwick.store warning");
    const QString gatewayInfo = QStringLiteral("plenwick.gateway info");
    const QString gatewayWarning = QStringLiteral("plenwick.gateway warning");
    // "plenwick.gateway.info=false" turns off only that category's info lines.
    // "plenwick.*.info=false" turns off info in every plenwick category. "plenwick.gateway=false"
    // turns off every level of that category.
    QTest::newRow("no rules") << QString() << QStringList{store, storeWarning, gatewayInfo, gatewayWarning};
    QTest::newRow("the gateway room's ordinary lines quieted")
        << QStringLiteral("plenwick.gateway.info=false") << QStringList{store, storeWarning, gatewayWarning};
    QTest::newRow("every room's ordinary lines quieted")
        << QStringLiteral("plenwick.*.info=false") << QStringList{storeWarning, gatewayWarning};
    QTest::newRow("the gateway room quieted")
        << QStringLiteral("plenwick.gateway=false") << QStringList{store, storeWarning};
}

void LoggingTest::callSitesLogInTheirRoomsCategory()
{
    QFETCH(QString, rules);
    QFETCH(QStringList, kept);

    PlenwickTest::TestStorage storage;
    auto store = PlenwickTest::openStore(PlenwickTest::storeOptions(storage.root()));
    // The rules are applied after the store has opened and before capturing starts, so only the
    // calls below are filtered and captured.
    QLoggingCategory::setFilterRules(rules);
    PlenwickTest::LogCapture capture;

    // The store refuses a move out of range, and fails to save a card into a
    // year folder that is not there.
    store->moveTimelines({7}, 9);
    FileTimeline gone;
    gone.id = QUuid::createUuid();
    gone.name = QStringLiteral("Gone");
    gone.path = storage.root() + QStringLiteral("/Gone");
    bool saveEnded = false;
    // The card carries fixedNow(), and its expected failure line names the file 2025_25.week.
    store->saveCard({QUuid::createUuid(), PlenwickTest::fixedNow(), QStringLiteral("notes"), std::nullopt},
                    std::nullopt, gone, [&saveEnded](std::optional<CardFileContent> saved) {
                        // A failing QVERIFY returns only from the lambda and leaves saveEnded
                        // false, so the QTRY_VERIFY below then times out.
                        QVERIFY(!saved);
                        saveEnded = true;
                    });
    QTRY_VERIFY(saveEnded);
    // The gateway of a build without a backend says so.
    SupabaseManager::Options options;
    // With empty values the gateway is not configured. Constructing it logs the "Sharing is not
    // configured" info line.
    options.configuration = BackendConfiguration::fromValues(QString(), QString());
    options.secretStore = std::make_shared<MemorySecretStore>();
    options.restoreSession = false;
    SupabaseManager gateway(options);
    // A card row that does not read as a card is left out with a "❌" line.
    const QList<SyncCard> cards =
        CardRowsDecoder::decode(QByteArray(R"([{"id": "6f1c2e4a-0000-4000-8000-0000000000b1"}])"));
    QVERIFY(cards.isEmpty());

    const QList<Entry> entries = capture.entries();
    const QString what = describe(entries);
    // Texts are compared with startsWith, because the two failure lines continue with details
    // after ": ".
    const QMap<QString, QString> callSites{
        {QStringLiteral("plenwick.store info"), QStringLiteral("[FSDM] Invalid move indices: 7 to 9")},
        {QStringLiteral("plenwick.store warning"), QStringLiteral("[FSDM] Error saving card JSON 2025_25.week: ")},
        {QStringLiteral("plenwick.gateway info"),
         QStringLiteral("[SupabaseManager] Sharing is not configured; Plenwick runs local-only.")},
        {QStringLiteral("plenwick.gateway warning"),
         QStringLiteral("[SupabaseManager] ❌ Skipping card row 6F1C2E4A-0000-4000-8000-0000000000B1: ")},
    };
    // Each known call site must have come exactly when its kind is kept.
    for (auto site = callSites.cbegin(); site != callSites.cend(); ++site) {
        const bool came = std::any_of(entries.begin(), entries.end(), [&](const Entry &entry) {
            return kindOf(entry) == site.key() && entry.text.startsWith(site.value());
        });
        QVERIFY2(came == kept.contains(site.key()), qPrintable(site.key() + QStringLiteral(" among:\n") + what));
    }
    // No entry may be of a quieted kind, so a quieted category produces no other lines either.
    for (const Entry &entry : entries)
        QVERIFY2(kept.contains(kindOf(entry)), qPrintable(what));
}

void LoggingTest::standardOutputHasTheLinesAsTheyAre_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArray>("qtWarning"); // as standard error shows it

    QTest::newRow("as written") << QStringList() << QStringList{kStoreLine, kSyncLine, kSyncWarning}
                                << QByteArray("Qt's own warning\n");
    QTest::newRow("the sync room's ordinary lines quieted")
        << QStringList{QStringLiteral("QT_LOGGING_RULES=plenwick.sync.info=false")}
        << QStringList{kStoreLine, kSyncWarning} << QByteArray("Qt's own warning\n");
    QTest::newRow("every room's ordinary lines quieted")
        << QStringList{QStringLiteral("QT_LOGGING_RULES=plenwick.*.info=false")} << QStringList{kSyncWarning}
        << QByteArray("Qt's own warning\n");
    QTest::newRow("a message pattern") << QStringList{QStringLiteral(
        "QT_MESSAGE_PATTERN=%{type} %{category}| %{message}")}
                                       << QStringList{QStringLiteral("info plenwick.store| ") + kStoreLine,
                                                      QStringLiteral("info plenwick.sync| ") + kSyncLine,
                                                      QStringLiteral("warning plenwick.sync| ") + kSyncWarning}
                                       << QByteArray("warning default| Qt's own warning\n");
}

void LoggingTest::standardOutputHasTheLinesAsTheyAre()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, lines);
    QFETCH(QByteArray, qtWarning);

    const ChildOutput output = runChild({}, environment);
    // Output must be exactly the kept lines, in order, each followed by '\n'. With
    // QT_MESSAGE_PATTERN set, the pattern's fields come before each line.
    QCOMPARE(QString::fromUtf8(output.out), lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    // Standard error only has to contain Qt's warning, so other text there does not fail the row.
    QVERIFY2(output.err.contains(qtWarning), output.err.constData());
}

void LoggingTest::linesFromManyThreadsStayWhole()
{
    const ChildOutput output = runChild({QStringLiteral("--threads")}, {});
    // Splitting on '\n' leaves an empty last element after the final newline. takeLast checks it
    // before the lines are counted.
    QList<QByteArray> written = output.out.split('\n');
    QCOMPARE(written.takeLast(), QByteArray()); // the last line's newline
    QCOMPARE(written.size(), kThreads * kLinesPerThread);
    QSet<QString> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLinesPerThread; ++i)
            expected.insert(threadLine(t, i));
    }
    // remove() returns false for a line that was never expected or was already matched, so merged,
    // cut or repeated lines fail. Only the first 80 bytes are shown.
    for (const QByteArray &line : std::as_const(written))
        QVERIFY2(expected.remove(QString::fromUtf8(line)), line.left(80).constData());
}

int main(int argc, char **argv)
{
    // Child mode is chosen before QCoreApplication and the test run, so the child only writes its
    // lines. A second argument of "--threads" selects the threaded writer.
    if (argc > 1 && qstrcmp(argv[1], "--write-lines") == 0)
        return writeLines(argc > 2 && qstrcmp(argv[2], "--threads") == 0);
    QCoreApplication app(argc, argv);
    LoggingTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logging.moc"
