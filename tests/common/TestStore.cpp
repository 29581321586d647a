/*
 * Builds everything a test store needs: a fixed UTC date, a calendar whose clock stands still, a
 * temporary storage folder, store options over these, and a store that is waited on until its
 * first listing of the years is done. storeOptions feeds openStore. fixedCalendar throws away its
 * TestClock right away, because the Clock made from it keeps the shared time alive.
 */
#include "TestStore.h"

#include <QDir>
#include <QTest>

namespace PlenwickTest {

QDateTime fixedNow()
{
    return utc(2025, 6, 18);
}

QDateTime utc(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), QTimeZone::utc());
}

std::shared_ptr<WeekCalendar> fixedCalendar(const QByteArray &locale, const QTimeZone &zone, const QDateTime &today)
{
    return std::make_shared<WeekCalendar>(locale, zone, TestClock(today).clock());
}

// QTemporaryDir replaces the XXXXXX with random characters, so each test gets its own folder.
TestStorage::TestStorage(const QString &parent)
    : m_dir(parent.isEmpty() ? QDir::tempPath() + QStringLiteral("/plenwick-XXXXXX")
                             : parent + QStringLiteral("/plenwick-XXXXXX"))
{
    if (!m_dir.isValid())
        QTest::qFail("no temporary storage folder", __FILE__, __LINE__);
    // Creating the Plenwick subfolder here means root() already exists before a store opens it.
    QDir().mkpath(root());
}

QString TestStorage::root() const
{
    return m_dir.path() + QStringLiteral("/Plenwick");
}

FileSystemDataManager::Options storeOptions(const QString &root, const QByteArray &locale, const QDateTime &today)
{
    FileSystemDataManager::Options options;
    options.rootDirectory = root;
    options.calendar = fixedCalendar(locale, QTimeZone::utc(), today);
    // A 20 ms reset keeps the saving indicator short, so tests do not wait long for it.
    options.savingIndicatorResetMs = 20;
    return options;
}

std::unique_ptr<FileSystemDataManager> openStore(const FileSystemDataManager::Options &options)
{
    auto store = std::make_unique<FileSystemDataManager>(options);
    // When loading on creation is off, the listing starts here. Otherwise the constructor has
    // already started it. Either way the wait below allows up to 15000 ms.
    if (!options.loadOnCreation)
        store->loadTimelinesFromDisk();
    // The loading flag goes down in the same step that publishes the listing.
    if (!QTest::qWaitFor([&store] { return !store->isLoadingTimelines(); }, 15000))
        QTest::qFail("the store's years were never listed", __FILE__, __LINE__);
    return store;
}

} // namespace PlenwickTest
