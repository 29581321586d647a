/*
 * Builds the fixtures for the cards tests. Store writes one year folder, "Travels", with its
 * metadata file into a temporary storage root, opens the store without its launch load, and then
 * loads that year's cards. save and reload wait on the store's asynchronous completions.
 * StackScene shows a VerticalCardStack of the store's selected cards in a scene of its own.
 * Language swaps the shared LocalizationManager for as long as it lives.
 */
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

std::shared_ptr<WeekCalendar> calendar(const QByteArray &locale, const QDateTime &today)
{
    return PlenwickTest::fixedCalendar(locale, QTimeZone::utc(), today);
}

Store::Store(int calendarYear, const QByteArray &locale, const QDateTime &today)
{
    PlenwickTest::useScriptedDialogsByDefault();
    const QString folder = root() + QStringLiteral("/Travels");
    QDir().mkpath(folder);
    const QUuid id = QUuid::createUuid();
    QFile metadata(folder + QStringLiteral("/.timeline_metadata.json"));
    metadata.open(QIODevice::WriteOnly);
    // The metadata is written before the store is created, so the store finds "Travels" as its
    // only year.
    metadata.write(StoreCoding::encodeMetadata({id, 0, calendarYear, QStringLiteral("en")}));
    metadata.close();

    FileSystemDataManager::Options options = PlenwickTest::storeOptions(root(), locale, today);
    weekCalendar = options.calendar;
    options.loadOnCreation = false;
    store = PlenwickTest::openStore(options);
    CardSaveCoordinator::forStore(store.get())->setNotesSaveDelay(notesSaveDelay);
    QVERIFY(!store->timelines().isEmpty());
    year = store->timelines().constFirst();
    reload();
}

Store::~Store()
{
    // The destructor body runs before the members are destroyed, so pending writes finish before
    // the store, and then the temporary storage, are destroyed.
    if (store)
        store->waitForPendingWrites();
}

void Store::reload()
{
    store->loadCards(year);
    // On a 10 s timeout the check fails and returns from reload.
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
    // Only "*.week" files are listed, sorted by name, so the metadata file is never among them.
    return QDir(year.path).entryList({QStringLiteral("*.week")}, QDir::Files, QDir::Name);
}

QByteArray Store::readCardFile(const QString &name) const
{
    QFile file(year.path + QLatin1Char('/') + name);
    // An unreadable or missing file gives an empty array, which parses to an empty JSON object in
    // the tests.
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
    // Truncate replaces any earlier content. The path is returned so callers can use it inline.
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
    // The stack is handed to the scene and deleted in the destructor before view and scene are
    // destroyed. Deleting a graphics item takes it out of its scene, so the scene does not delete
    // it again.
    stack = new VerticalCardStack(store.store.get());
    scene->addItem(stack);
    stack->setGeometry(scene->sceneRect());
    // The year is set before its cards are given to the stack.
    stack->setTimeline(store.year);
    stack->setCards(store.store->selectedTimelineCards());
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get()))
        qWarning("The card stack's view was not exposed; tests that wait for a paint will fail.");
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
    // The int is cast directly to SupportedLanguage.
    manager->setLanguage(static_cast<SupportedLanguage>(language));
    LocalizationManager::setSharedForTesting(manager.get());
}

Language::~Language()
{
    // The shared manager is set to null on destruction, not restored to any earlier one.
    LocalizationManager::setSharedForTesting(nullptr);
}

} // namespace CardsTest
