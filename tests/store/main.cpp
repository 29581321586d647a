/*
 * Runs the three store test classes in one process, or, when the first argument names a child
 * role, only that child routine, whose exit code goes back to the parent test.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

int runStoreFormatsTest(int argc, char **argv);
int runStoreYearsTest(int argc, char **argv);
int runStoreCardsTest(int argc, char **argv);
int runYearChangeChild(const QStringList &arguments);
int runYearsChild(const QStringList &arguments);

int main(int argc, char **argv)
{
    // A home folder of its own: deleted years go to a trash inside it, never to
    // the user's.
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    PlenwickTest::pinEnvironment();
    // Child runs return here, before any test class runs.
    if (app.arguments().value(1) == QLatin1String("--year-change-child"))
        return runYearChangeChild(app.arguments());
    if (app.arguments().value(1) == QLatin1String("--years-child"))
        return runYearsChild(app.arguments());
    // QTest::qExec returns each class's failure count, so the exit code is their sum.
    int failures = 0;
    failures += runStoreFormatsTest(argc, argv);
    failures += runStoreYearsTest(argc, argv);
    failures += runStoreCardsTest(argc, argv);
    return failures;
}
