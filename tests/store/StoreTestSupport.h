#pragma once

#include "FileSystemDataManager.h"
#include "TestStore.h"
#include "TestSupport.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>

namespace StoreTest {

// The clock of every test store (PlenwickTest::fixedNow(): Wednesday
// 18 June 2025, week 25).
using PlenwickTest::fixedNow;
using PlenwickTest::utc;

// A calendar with fixed rules and clock: "en_US" (weeks from Sunday) or
// "da_DK" (weeks from Monday, ISO numbering).
std::shared_ptr<WeekCalendar> calendar(const QByteArray &locale = "en_US", const QByteArray &zone = "UTC");

// A storage folder of its own inside the test's home folder (so the trash used
// by year deletion is the test's own).
struct Sandbox
{
    Sandbox();
    QString root() const { return dir->root(); }
    QString trashFiles() const;
    FileSystemDataManager::Options options(const QByteArray &locale = "en_US") const;
    std::unique_ptr<PlenwickTest::TestStorage> dir; // dir->path(): the folder around root()
};

// Makes a year folder by hand; metadata is written as given (nothing: no file).
QString makeYearFolder(const QString &root, const QString &name, const std::optional<QByteArray> &metadataJson);
QByteArray metadataJson(const QUuid &id, qint32 order, std::optional<int> year, std::optional<QString> language);
void writeFile(const QString &path, const QByteArray &bytes);
QByteArray readFile(const QString &path);
QStringList cardFiles(const QString &folder); // sorted names ending in .week

// Runs this test program again with `arguments` (a child that may kill itself
// part-way, see killAtStep) and waits for it.
struct ChildRun
{
    bool finished = false;
    bool killed = false;
    int exitCode = -1;
};
ChildRun runChild(const QStringList &arguments);
// A step hook of the store's options that kills the process at its stopAt-th call.
std::function<void(const QString &)> killAtStep(int stopAt);

// A started store whose first load has been published.
std::unique_ptr<FileSystemDataManager> loadedStore(const FileSystemDataManager::Options &options);

// Runs an operation and spins the event loop until its completion ran.
template <typename T>
std::optional<T> await(const std::function<void(std::function<void(T)>)> &operation, int timeoutMs = 15000)
{
    std::optional<T> result;
    operation([&result](T value) { result = std::move(value); });
    // On a timeout the result stays empty.
    (void)QTest::qWaitFor([&result] { return result.has_value(); }, timeoutMs);
    return result;
}

} // namespace StoreTest
