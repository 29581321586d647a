/*
 * Helpers for store tests that build fixture folders and metadata files, read and write raw files,
 * and rerun this same test binary as a child process. The child can be killed with SIGKILL at a
 * chosen step through the callback from killAtStep, and the parent reads the outcome from
 * ChildRun.
 */
#include "StoreTestSupport.h"

#include "StoreCoding.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <csignal>
#include <unistd.h>

namespace StoreTest {

std::shared_ptr<WeekCalendar> calendar(const QByteArray &locale, const QByteArray &zone)
{
    return PlenwickTest::fixedCalendar(locale, QTimeZone(zone));
}

// The test storage is created on the home path, so home-relative locations such as trashFiles()
// point inside the sandbox's storage.
Sandbox::Sandbox() : dir(std::make_unique<PlenwickTest::TestStorage>(QDir::homePath()))
{
}

QString Sandbox::trashFiles() const
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash/files");
}

FileSystemDataManager::Options Sandbox::options(const QByteArray &locale) const
{
    FileSystemDataManager::Options options = PlenwickTest::storeOptions(root(), locale);
    // Short reset delay keeps tests that wait on the saving indicator fast.
    options.savingIndicatorResetMs = 50;
    return options;
}

QString makeYearFolder(const QString &root, const QString &name, const std::optional<QByteArray> &metadata)
{
    const QString folder = root + QLatin1Char('/') + name;
    QDir().mkpath(folder);
    // The metadata file is written only when a value is given, so the folder can be left without
    // one.
    if (metadata)
        writeFile(folder + QStringLiteral("/.timeline_metadata.json"), *metadata);
    return folder;
}

QByteArray metadataJson(const QUuid &id, qint32 order, std::optional<int> year, std::optional<QString> language)
{
    return StoreCoding::encodeMetadata({id, order, year, language});
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // QVERIFY2 returns from this void function on failure, so nothing is written and the test is
    // marked failed.
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An unreadable or missing file yields empty bytes, the same as an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QStringList cardFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.week")}, QDir::Files, QDir::Name);
}

ChildRun runChild(const QStringList &arguments)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), arguments);
    ChildRun run;
    run.finished = child.waitForFinished(60000);
    // A SIGKILL from killAtStep shows up as CrashExit, and exitCode is meaningful only on a normal
    // exit.
    run.killed = child.exitStatus() == QProcess::CrashExit;
    run.exitCode = child.exitCode();
    return run;
}

std::function<void(const QString &)> killAtStep(int stopAt)
{
    // The counter is per returned callback and is incremented before comparing: stopAt 1 kills on
    // the first call, and stopAt 0 or less never kills.
    return [step = 0, stopAt](const QString &) mutable {
        if (++step == stopAt)
            ::kill(::getpid(), SIGKILL);
    };
}

std::unique_ptr<FileSystemDataManager> loadedStore(const FileSystemDataManager::Options &options)
{
    return PlenwickTest::openStore(options);
}

} // namespace StoreTest
