// The launch as main() runs it: the years and the front card read, and its
// picture decoded, before the window exists; the window's first frames show
// that card with that picture; what the launch read goes to the first store
// only; the picture kept for the next launch lasts as long as its card file.

#include "CardPictureFace.h"
#include "CardSaveCoordinator.h"
#include "ContentView.h"
#include "FirstFrame.h"
#include "Launch.h"
#include "LaunchPictureCache.h"
#include "MainWindow.h"
#include "PostcardFileView.h"
#include "TestStore.h"
#include "TestSupport.h"
#include "VerticalCardStack.h"
#include "WindowTestSupport.h"
#include "ZazevEdu.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

using namespace WindowTest;

namespace {

QByteArray jpeg(const QColor &colour)
{
    QImage image(1600, 1200, QImage::Format_RGB32); // larger than the card face
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

// Gives the front card of the first year the picture `bytes`.
void setFrontPicture(FileSystemDataManager *store, const QByteArray &bytes)
{
    const FileTimeline year = store->timelines().constFirst();
    store->loadCards(year);
    QTRY_VERIFY(!store->isLoadingCards());
    QVERIFY(!store->selectedTimelineCards().isEmpty());
    bool saved = false;
    store->saveCard(store->selectedTimelineCards().constFirst(), bytes, year,
                    [&saved](std::optional<CardFileContent> card) { saved = card.has_value(); });
    QTRY_VERIFY(saved);
    store->waitForPendingWrites();
}

PostcardFileView *frontCard(ZazevEdu &app)
{
    VerticalCardStack *stack = app.window()->contentView()->cardStack();
    return stack ? stack->cardView(stack->finalCurrentIndex()) : nullptr;
}

} // namespace

class LaunchTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        PlenwickTest::pinEnvironment();
        useTestLocalization();
    }

    void showsTheFrontCardWithThePictureTheLaunchDecoded()
    {
        PlenwickTest::TestStorage storage;
        const FileSystemDataManager::Options options = PlenwickTest::storeOptions(storage.root());
        const QString kept =
            LaunchPictureCache::fileFor(FileSystemDataManager::rootDirectoryFor(options.rootDirectory));
        {
            // A first start makes "My Timeline" with one card, which gets a picture.
            ZazevEdu first(options);
            QTRY_VERIFY(!first.fileDataManager()->timelines().isEmpty());
            setFrontPicture(first.fileDataManager(), jpeg(Qt::darkCyan));
        }
        LaunchPictureCache::remove(kept);

        // The launch reads and decodes the front card, keeps its picture for the
        // next launch and holds back work until the first frame.
        Launch::start(options);
        QVERIFY(FirstFrame::isPending());
        ZazevEdu app(options);
        // Taken by the first store: a second one reads for itself.
        QVERIFY(!Launch::withLaunchRead(options).launchRead);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        QTRY_VERIFY(frontCard(app) && frontCard(app)->pictureFace()->hasPicture());
        QTRY_VERIFY(!FirstFrame::isPending());
        QTRY_VERIFY(QFile::exists(kept));
        QCOMPARE(app.fileDataManager()->selectedTimelineCards().size(), 1);

        // Kept while the card file is as it was; gone at quit once it changed.
        Launch::beforeQuit();
        QVERIFY(QFile::exists(kept));
        setFrontPicture(app.fileDataManager(), jpeg(Qt::darkRed));
        Launch::beforeQuit();
        QVERIFY(!QFile::exists(kept));
    }

    // Without a storage folder the launch reads nothing; the store makes the
    // folder and the first year itself, and the window shows it.
    void aFirstLaunchMakesTheFirstYear()
    {
        PlenwickTest::TestStorage storage;
        FileSystemDataManager::Options options = PlenwickTest::storeOptions(storage.root());
        options.rootDirectory = storage.path() + QStringLiteral("/Fresh");
        Launch::start(options);
        ZazevEdu app(options);
        app.show();
        QTRY_COMPARE(app.window()->contentView()->contentState(), ContentView::ContentState::Cards);
        QCOMPARE(app.fileDataManager()->timelines().constFirst().name, QStringLiteral("My Timeline"));
        QTRY_VERIFY(!FirstFrame::isPending());
    }

    // The quit is one sequence, run as the event loop ends: a picture still
    // being converted and notes still waiting for their save both reach the
    // card's file before the program ends, with no turn of the event loop.
    void theQuitSavesWhatIsStillPending()
    {
        PlenwickTest::TestStorage storage;
        ZazevEdu app(PlenwickTest::storeOptions(storage.root()));
        FileSystemDataManager *store = app.fileDataManager();
        QTRY_VERIFY(!store->timelines().isEmpty());
        const FileTimeline year = store->timelines().constFirst();
        store->loadCards(year);
        QTRY_VERIFY(!store->isLoadingCards() && !store->selectedTimelineCards().isEmpty());
        const CardFileContent card = store->selectedTimelineCards().constFirst();

        CardSaveCoordinator *saves = CardSaveCoordinator::forStore(store);
        saves->setNotesSaveDelay(std::chrono::hours(1));
        const QString picture = storage.path() + QStringLiteral("/given.jpg");
        QFile file(picture);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(jpeg(Qt::darkGreen));
        file.close();
        saves->convertPicture(picture, QSize(60, 40), [saves, card, year](const CardPicture::Converted &converted) {
            saves->savePicture(card, year, converted.jpeg, {});
        });
        saves->notesChanged(card, year, QStringLiteral("written as the program ends"));

        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
        QCOMPARE(saves->pendingConversions(), 0);

        const QStringList weeks = QDir(year.path).entryList({QStringLiteral("*.week")}, QDir::Files);
        QCOMPARE(weeks.size(), 1);
        QFile written(year.path + QLatin1Char('/') + weeks.constFirst());
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QJsonObject saved = QJsonDocument::fromJson(written.readAll()).object();
        QCOMPARE(saved.value("notes").toString(), QStringLiteral("written as the program ends"));
        QVERIFY(!saved.value("imageData").toString().isEmpty());
    }
};

QTEST_MAIN(LaunchTest)
#include "tst_launch.moc"
