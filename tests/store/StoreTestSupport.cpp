#include "StoreTestSupport.h"

#include "StoreCoding.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>

namespace StoreTest {

QDateTime fixedNow()
{
    return utc(2024, 6, 12, 10);
}

std::shared_ptr<WeekCalendar> calendar(const QByteArray &locale, const QByteArray &zone)
{
    auto result = std::make_shared<WeekCalendar>(locale, QTimeZone(zone));
    result->setNowProvider(&fixedNow);
    return result;
}

QDateTime utc(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC);
}

Sandbox::Sandbox()
    : dir(std::make_unique<QTemporaryDir>(QDir::homePath() + QStringLiteral("/store-XXXXXX")))
{
    QDir().mkpath(root());
}

QString Sandbox::trashFiles() const
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash/files");
}

FileSystemDataManager::Options Sandbox::options(const QByteArray &locale) const
{
    FileSystemDataManager::Options options;
    options.rootDirectory = root();
    options.calendar = calendar(locale);
    options.savingIndicatorResetMs = 50;
    return options;
}

QString makeYearFolder(const QString &root, const QString &name, const std::optional<QByteArray> &metadata)
{
    const QString folder = root + QLatin1Char('/') + name;
    QDir().mkpath(folder);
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
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QStringList cardFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.week")}, QDir::Files, QDir::Name);
}

std::unique_ptr<FileSystemDataManager> loadedStore(const FileSystemDataManager::Options &options)
{
    auto store = std::make_unique<FileSystemDataManager>(options);
    QSignalSpy spy(store.get(), &FileSystemDataManager::timelinesChanged);
    if (!options.loadOnCreation)
        store->loadTimelinesFromDisk();
    if (spy.isEmpty())
        spy.wait(15000);
    return store;
}

} // namespace StoreTest
