#include <QTest>
int runStoreCardsTest(int, char **) { return 0; }
