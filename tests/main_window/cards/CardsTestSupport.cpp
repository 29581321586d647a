#include "CardsTestSupport.h"

#include "StoreCoding.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

namespace CardsTest {

QDateTime utc(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), QTimeZone::utc());
}

std::shared_ptr<WeekCalendar> calendar(const QByteArray &locale, const QDateTime &today)
{
    auto result = std::make_shared<WeekCalendar>(locale, QTimeZone::utc());
    result->setNowProvider([today] { return today; });
    return result;
}

Store::Store(int calendarYear, const QByteArray &locale, const QDateTime &today)
    : weekCalendar(calendar(locale, today))
{
    PlenwickTest::useScriptedDialogsByDefault();
    const QString folder = dir.path() + QStringLiteral("/Travels");
    QDir().mkpath(folder);
    const QUuid id = QUuid::createUuid();
    QFile metadata(folder + QStringLiteral("/.timeline_metadata.json"));
    metadata.open(QIODevice::WriteOnly);
    metadata.write(StoreCoding::encodeMetadata({id, 0, calendarYear, QStringLiteral("en")}));
    metadata.close();

    FileSystemDataManager::Options options;
    options.rootDirectory = dir.path();
    options.calendar = weekCalendar;
    options.loadOnCreation = false;
    options.savingIndicatorResetMs = 20;
    store = std::make_unique<FileSystemDataManager>(options);
    CardSaveCoordinator::forStore(store.get())->setNotesSaveDelay(notesSaveDelay);
    bool loaded = false;
    store->loadTimelinesFromDisk([&loaded] { loaded = true; });
    QTRY_VERIFY_WITH_TIMEOUT(loaded, 10000);
    QTRY_VERIFY(!store->timelines().isEmpty());
    year = store->timelines().constFirst();
    reload();
}

Store::~Store()
{
    if (store)
        store->waitForPendingWrites();
}

void Store::reload()
{
    store->loadCards(year);
    QTRY_VERIFY_WITH_TIMEOUT(!store->isLoadingCards(), 10000);
}

std::optional<CardFileContent> Store::save(const CardFileContent &card, const std::optional<QByteArray> &imageBytes)
{
    bool done = false;
    std::optional<CardFileContent> result;
    store->saveCard(card, imageBytes, year, [&](std::optional<CardFileContent> saved) {
        result = saved;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, 10000))
        qWarning("card save did not complete");
    return result;
}

QStringList Store::cardFiles() const
{
    return QDir(year.path).entryList({QStringLiteral("*.week")}, QDir::Files, QDir::Name);
}

QByteArray Store::readCardFile(const QString &name) const
{
    QFile file(year.path + QLatin1Char('/') + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

CardFileContent card(const QDateTime &timestamp, const std::optional<QString> &notes,
                     const std::optional<QByteArray> &imageData)
{
    return CardFileContent{QUuid::createUuid(), timestamp, notes, imageData};
}

QByteArray jpegBytes(int width, int height, const QColor &color)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "jpeg").write(image);
    return bytes;
}

QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
    return path;
}

} // namespace CardsTest

#include "LocalizationManager.h"
#include "VerticalCardStack.h"

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QSettings>

namespace CardsTest {

StackScene::StackScene(Store &store)
    : s(store), scene(std::make_unique<QGraphicsScene>()), view(std::make_unique<QGraphicsView>(scene.get()))
{
    view->setFrameShape(QFrame::NoFrame);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->resize(850, 750);
    scene->setSceneRect(0, 0, 850, 750);
    view->setSceneRect(0, 0, 850, 750);
    stack = new VerticalCardStack(store.store.get());
    scene->addItem(stack);
    stack->setGeometry(scene->sceneRect());
    stack->setTimeline(store.year);
    stack->setCards(store.store->selectedTimelineCards());
    view->show();
    QTest::qWaitForWindowExposed(view.get());
}

StackScene::~StackScene()
{
    delete stack;
}

Language::Language(int language)
    : dir(std::make_unique<QTemporaryDir>()),
      settings(std::make_unique<QSettings>(dir->path() + QStringLiteral("/settings.ini"), QSettings::IniFormat)),
      manager(std::make_unique<LocalizationManager>(settings.get()))
{
    manager->setLanguage(static_cast<SupportedLanguage>(language));
    LocalizationManager::setSharedForTesting(manager.get());
}

Language::~Language()
{
    LocalizationManager::setSharedForTesting(nullptr);
}

} // namespace CardsTest
