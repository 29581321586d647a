// Every room logs to a category of its own; the logging rules quiet one room and
// leave the others, and a line keeps its text exactly.

#include "Log.h"
#include "TestStore.h"
#include "TestSupport.h"

#include <QLoggingCategory>
#include <QtTest>

class LoggingTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { PlenwickTest::pinEnvironment(); }
    void cleanup() { QLoggingCategory::setFilterRules(QString()); }

    void aRoomsLinesGoToItsCategory();
    void rulesQuietOneRoomOnly();
};

void LoggingTest::aRoomsLinesGoToItsCategory()
{
    QCOMPARE(plenwickLogCategory("plenwick.store").categoryName(), "plenwick.store");
    QCOMPARE(&plenwickLogCategory("plenwick.store"), &plenwickLogCategory("plenwick.store"));
    QVERIFY(&plenwickLogCategory("plenwick.store") != &plenwickLogCategory("plenwick.sync"));

    PlenwickTest::LogCapture capture;
    plenwickLogTo(plenwickLogCategory("plenwick.sync"), QStringLiteral("  - Card 5/2025: 100% ✓"));
    QCOMPARE(capture.lines(), QStringList{QStringLiteral("  - Card 5/2025: 100% ✓")});
}

void LoggingTest::rulesQuietOneRoomOnly()
{
    PlenwickTest::TestStorage storage;
    auto store = PlenwickTest::openStore(PlenwickTest::storeOptions(storage.root()));
    QLoggingCategory::setFilterRules(QStringLiteral("plenwick.store.info=false"));
    PlenwickTest::LogCapture quiet;
    store->moveTimelines({7}, 9);
    plenwickLog(QStringLiteral("the test's own line"));
    QVERIFY2(!quiet.contains(QStringLiteral("Invalid move indices")), qPrintable(quiet.lines().join('\n')));
    QVERIFY(quiet.hasLine(QStringLiteral("the test's own line")));

    QLoggingCategory::setFilterRules(QString());
    PlenwickTest::LogCapture loud;
    store->moveTimelines({7}, 9);
    QVERIFY2(loud.hasLine(QStringLiteral("[FSDM] Invalid move indices: 7 to 9")), qPrintable(loud.lines().join('\n')));
}

QTEST_GUILESS_MAIN(LoggingTest)
#include "tst_logging.moc"
