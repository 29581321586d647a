#pragma once

// The one temporary store of the tests: a storage folder of a test's own, one
// fixed clock and calendar, and a store made over them. The store, window and
// card helpers all build on it, so every test sees the same "today".

#include "FileSystemDataManager.h"
#include "TestClock.h"
#include "WeekCalendar.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTemporaryDir>
#include <QTimeZone>
#include <memory>

namespace PlenwickTest {

// Wednesday 18 June 2025, 12:00 UTC: week 25 of 2025 in both week rules
// ("en_US" and "da_DK"). The clock of every test store.
QDateTime fixedNow();

QDateTime utc(int year, int month, int day, int hour = 12, int minute = 0, int second = 0);

// A calendar with the locale's week rules ("en_US": weeks from Sunday; "da_DK":
// weeks from Monday, ISO numbering) in the given time zone, whose clock stands
// at `today` (fixedNow() unless a test is about another day).
std::shared_ptr<WeekCalendar> fixedCalendar(const QByteArray &locale = "en_US",
                                            const QTimeZone &zone = QTimeZone::utc(),
                                            const QDateTime &today = fixedNow());

// A storage folder of a test's own, removed with the object. The temporary
// folder is made in `parent` (the system's temporary folder when empty); the
// storage folder "Plenwick" inside it exists from the start.
class TestStorage
{
public:
    explicit TestStorage(const QString &parent = QString());
    TestStorage(const TestStorage &) = delete;
    TestStorage &operator=(const TestStorage &) = delete;

    QString root() const;
    QString path() const { return m_dir.path(); } // the temporary folder around root()

private:
    QTemporaryDir m_dir;
};

// A store over the storage folder `root` with the fixed calendar in the locale's
// week rules and a short saving indicator; everything else as the program sets it.
FileSystemDataManager::Options storeOptions(const QString &root, const QByteArray &locale = "en_US",
                                            const QDateTime &today = fixedNow());

// Makes a store and waits until its first listing of the years is published
// (started here when the options do not start it). Fails the running test when
// it never is.
std::unique_ptr<FileSystemDataManager> openStore(const FileSystemDataManager::Options &options);

} // namespace PlenwickTest
