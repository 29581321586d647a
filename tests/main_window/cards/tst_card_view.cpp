/*
 * Runs week cards end to end: a Store writes cards to disk, a StackScene shows them, and the
 * PostcardFileView faces act on pictures, menus, notes and deletion. Picture changes arrive by
 * drop, by the open panel or directly. The tests then wait for pictureSettled and read the week
 * file back as JSON to check the stored JPEG and the notes. ScriptedDialogs records dialog calls
 * and answers them from queued replies. LogCapture collects log lines that are matched exactly. A
 * Language object switches the interface language.
 */
#include "CardFaceStyle.h"
#include "CardNotesFace.h"
#include "CardPictureFace.h"
#include "CardSaveCoordinator.h"
#include "CardsTestSupport.h"
#include "PostcardFileView.h"
#include "TestSupport.h"
#include "VerticalCardStack.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

using namespace CardsTest;

namespace {

// Uppercase, without braces: the form the checked log lines expect.
QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// Reads the named card file and parses it. An unreadable or malformed file yields an empty object,
// so the checks that use it fail.
QJsonObject fileOf(const Store &s, const QString &name)
{
    return QJsonDocument::fromJson(s.readCardFile(name)).object();
}

// Separators become "---", so the whole menu order can be compared as one list.
QStringList menuTexts(PostcardFileView *view)
{
    QMenu menu;
    view->populateContextMenu(&menu);
    QStringList texts;
    for (QAction *action : menu.actions())
        texts << (action->isSeparator() ? QStringLiteral("---") : action->text());
    return texts;
}

// Half-transparent blue, so the source has an alpha channel, which JPEG cannot hold.
QByteArray pngBytes(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(QColor(0, 0, 255, 128));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(image);
    return bytes;
}

// The year's one card, shown in front.
struct OneCard
{
    // Year 2025, one card dated Tuesday 4 March with the notes "Notes". In US weeks that is week
    // 10 (2 to 8 March), stored as 2025_10.week. The optional returned by save is dereferenced
    // without a check.
    explicit OneCard(const std::optional<QByteArray> &picture = std::nullopt) : s(2025)
    {
        saved = *s.save(CardsTest::card(utc(2025, 3, 4), QStringLiteral("Notes")), picture);
        stackScene = std::make_unique<StackScene>(s);
        view = stackScene->stack->cardView(0);
    }
    // Pictures reach the face asynchronously. This polls for up to 10 s and returns false on
    // timeout.
    bool waitForPicture(bool shown)
    {
        return QTest::qWaitFor([&] { return view->pictureFace()->hasPicture() == shown; }, 10000);
    }

    // Declared before stackScene, so it is destroyed after it (members go in reverse order).
    Store s;
    CardFileContent saved;
    std::unique_ptr<StackScene> stackScene;
    // The front card's view, index 0 of the stack.
    PostcardFileView *view = nullptr;
};

} // namespace

class CardViewTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        PlenwickTest::pinEnvironment();
        // A short quiet time, so debounced notes saves land quickly in deletingAsksFirst.
        CardsTest::notesSaveDelay = 100ms;
    }

    void weekHeader_data();
    void weekHeader();
    void contextMenuFollowsThePicture();
    void shadowsFitTheirMargins();
    void droppedPictureIsStoredAsJpeg();
    void aPictureGivenJustBeforeQuittingIsSaved();
    void unusableFilesAreRefusedWithAMessage_data();
    void unusableFilesAreRefusedWithAMessage();
    void pictureAlertAndPanelSpeakTheInterfaceLanguage();
    void chosenPictureReplacesThePicture();
    void savedPictureIsTheFullPicture();
    void removingShowsThePlaceholderAndAFailureShowsTheTruth();
    void deletingAsksFirst();
    void clicksFocusOrChoose();
};

void CardViewTest::weekHeader_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QDateTime>("date");
    QTest::addColumn<int>("language");
    QTest::addColumn<QString>("range");

    // The range is the week the card's number names: Sunday to Saturday in the
    // US rules, Monday to Sunday in the Danish ones.
    const int en = int(SupportedLanguage::English);
    QTest::newRow("US Wednesday") << QByteArray("en_US") << utc(2025, 3, 5) << en << "2 Mar - 8 Mar 2025";
    QTest::newRow("US Sunday begins its week")
        << QByteArray("en_US") << utc(2026, 12, 20) << en << "20 Dec - 26 Dec 2026";
    QTest::newRow("US Saturday ends its week")
        << QByteArray("en_US") << utc(2026, 12, 26, 23, 59) << en << "20 Dec - 26 Dec 2026";
    QTest::newRow("US across the new year") << QByteArray("en_US") << utc(2025, 12, 31) << en << "28 Dec - 3 Jan 2026";
    QTest::newRow("Danish Wednesday") << QByteArray("da_DK") << utc(2025, 3, 5) << en << "3 Mar - 9 Mar 2025";
    QTest::newRow("Danish Sunday ends its week")
        << QByteArray("da_DK") << utc(2026, 12, 20) << en << "14 Dec - 20 Dec 2026";
    QTest::newRow("Danish across the new year")
        << QByteArray("da_DK") << utc(2025, 12, 31) << en << "29 Dec - 4 Jan 2026";
    QTest::newRow("Danish Monday begins its week")
        << QByteArray("da_DK") << utc(2025, 1, 6, 0, 0) << en << "6 Jan - 12 Jan 2025";
    // Only this row also switches the language, so month names change as well (Maj). The other
    // Danish rows change only the week rule.
    QTest::newRow("Danish months") << QByteArray("da_DK") << utc(2025, 5, 7) << int(SupportedLanguage::Danish)
                                   << "5 Maj - 11 Maj 2025";
}

void CardViewTest::weekHeader()
{
    QFETCH(QByteArray, locale);
    QFETCH(QDateTime, date);
    QFETCH(int, language);
    QFETCH(QString, range);

    Language interface(language);
    const auto calendar = CardsTest::calendar(locale);
    QCOMPARE(CardFaceStyle::weekDateRangeText(date, *calendar), range);
    // The week label depends on the interface language alone, not on the locale.
    QCOMPARE(CardFaceStyle::weekLabelText(12),
             language == int(SupportedLanguage::Danish) ? QString("UGE 12") : QString("WEEK 12"));
}

void CardViewTest::shadowsFitTheirMargins()
{
    // A face's image holds its whole shadow: nothing is cut off at its edges.
    for (const qreal dpr : {1.0, 2.0}) {
        // Checked at device pixel ratios 1 and 2.
        const QImage shadow = CardFaceStyle::shadowImage(CardFaceStyle::faceSize(), dpr);
        int edgeAlpha = 0;
        for (int x = 0; x < shadow.width(); ++x)
            edgeAlpha = std::max({edgeAlpha, qAlpha(shadow.pixel(x, 0)), qAlpha(shadow.pixel(x, shadow.height() - 1))});
        for (int y = 0; y < shadow.height(); ++y)
            edgeAlpha = std::max({edgeAlpha, qAlpha(shadow.pixel(0, y)), qAlpha(shadow.pixel(shadow.width() - 1, y))});
        // Takes the highest alpha along all four edges. At most 1 means the shadow has faded out
        // before the image ends.
        QVERIFY2(edgeAlpha <= 1, qPrintable(QString::number(edgeAlpha)));
        // ...and the shadow is there: darkest just below the face.
        QVERIFY(qAlpha(shadow.pixel(shadow.width() / 2, shadow.height() - int(20 * dpr))) > 3);
    }
}

void CardViewTest::contextMenuFollowsThePicture()
{
    {
        OneCard plain;
        QCOMPARE(plain.view->notesFace()->weekLabel(), QString("WEEK 10"));
        QCOMPARE(plain.view->notesFace()->dateRange(), QString("2 Mar - 8 Mar 2025")); // US weeks: Sunday to Saturday
        // Without a picture the menu offers only an upload, above the card entries.
        QCOMPARE(menuTexts(plain.view), QStringList({"Upload Image", "---", "Download Week 10", "Delete Week 10"}));
    }
    OneCard withPicture(jpegBytes(40, 30, Qt::red));
    QVERIFY(withPicture.waitForPicture(true));
    // With a picture, Save and Remove take the place of Upload.
    QCOMPARE(menuTexts(withPicture.view),
             QStringList({"Save Image", "Remove Image", "---", "Download Week 10", "Delete Week 10"}));
    Language danish(int(SupportedLanguage::Danish));
    QCOMPARE(menuTexts(withPicture.view).last(), QString("Slet Uge 10"));
}

void CardViewTest::droppedPictureIsStoredAsJpeg()
{
    OneCard c;
    PlenwickTest::LogCapture log;
    // Only the focused card accepts drops, unlike the second card in clicksFocusOrChoose.
    QVERIFY(c.view->isFocused());
    QVERIFY(c.view->pictureFace()->acceptDrops());
    QSignalSpy settled(c.view, &PostcardFileView::pictureSettled);
    // Lit as a hovering drag would leave it. Settling must clear it again.
    c.view->pictureFace()->setDropTarget(true);

    const QString png = writeFile(c.s.root() + "/photo.png", pngBytes(60, 40));
    c.view->handleDroppedImageURL(QUrl::fromLocalFile(png));
    QVERIFY(settled.wait(10000));
    QVERIFY(c.view->pictureFace()->hasPicture());
    QVERIFY(!c.view->pictureFace()->isDropTarget());
    QVERIFY(log.hasLine("Image updated via drop and card saved for " + idText(c.saved.id)));

    const QJsonObject file = fileOf(c.s, "2025_10.week");
    const QByteArray stored = QByteArray::fromBase64(file.value("imageData").toString().toLatin1());
    // A JPEG begins with the FF D8 start-of-image marker: the PNG was converted, keeping its 60 by
    // 40 size.
    QVERIFY(stored.startsWith("\xFF\xD8"));
    const QImage image = QImage::fromData(stored);
    QCOMPARE(image.size(), QSize(60, 40));
    QCOMPARE(file.value("notes").toString(), QString("Notes"));
}

void CardViewTest::aPictureGivenJustBeforeQuittingIsSaved()
{
    OneCard c;
    CardSaveCoordinator *coordinator = CardSaveCoordinator::forStore(c.s.store.get());
    c.view->applyPictureFile(writeFile(c.s.root() + "/last.png", pngBytes(24, 24)),
                             PostcardFileView::PictureOrigin::Panel);
    // The conversion is still pending right after the call returns.
    QCOMPARE(coordinator->pendingConversions(), 1);
    // No turn of the event loop: the conversion is awaited and the card written.
    coordinator->finishBeforeQuit();
    QCOMPARE(coordinator->pendingConversions(), 0);
    const QByteArray stored =
        QByteArray::fromBase64(fileOf(c.s, "2025_10.week").value("imageData").toString().toLatin1());
    QCOMPARE(QImage::fromData(stored, "JPEG").size(), QSize(24, 24));
}

void CardViewTest::unusableFilesAreRefusedWithAMessage_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("warning"); // the line is a warning, not an ordinary line

    // Text and HEIC content are refused by type, with an info line. A PNG cut to 70 bytes passes
    // the type check but cannot be decoded, and logs a warning instead. %1 stands for the store
    // root.
    QTest::newRow("text") << "notes.txt" << QByteArray("hello")
                          << "[ImageDrop] Dropped file is not a recognized image type: notes.txt" << false;
    QTest::newRow("HEIC") << "IMG_1.HEIC"
                          << QByteArray("\x00\x00\x00\x18"
                                        "ftypheic\x00\x00\x00\x00"
                                        "mif1heic",
                                        24)
            + QByteArray(100, '\x01')
                          << "[ImageDrop] Dropped file is not a recognized image type: IMG_1.HEIC" << false;
    QTest::newRow("broken picture") << "broken.png" << pngBytes(64, 64).left(70)
                                    << "[ImageDrop] Could not create NSImage from URL: %1/broken.png" << true;
}

void CardViewTest::unusableFilesAreRefusedWithAMessage()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, line);
    QFETCH(bool, warning);

    // The card starts with a green picture, which each refusal must leave in place.
    OneCard c(jpegBytes(20, 20, Qt::green));
    QVERIFY(c.waitForPicture(true));
    ScriptedDialogs dialogs;
    PlenwickTest::LogCapture log;
    QSignalSpy settled(c.view, &PostcardFileView::pictureSettled);
    c.view->handleDroppedImageURL(QUrl::fromLocalFile(writeFile(c.s.root() + "/" + name, bytes)));
    QVERIFY(settled.wait(10000));
    QVERIFY2(log.hasLine(QString(line).replace("%1", c.s.root()), warning ? QtWarningMsg : QtInfoMsg),
             qPrintable(log.lines().join('\n')));
    // Exactly one alert, naming the refused file.
    QCOMPARE(dialogs.calls.size(), 1);
    QVERIFY(dialogs.calls.constFirst().startsWith("alert "));
    QVERIFY(dialogs.alertMessages.constFirst().contains(name));
    QVERIFY(c.view->pictureFace()->hasPicture());
    // The stored data is still the original JPEG, byte for byte.
    QCOMPARE(fileOf(c.s, "2025_10.week").value("imageData").toString().toLatin1(),
             jpegBytes(20, 20, Qt::green).toBase64());
}

void CardViewTest::pictureAlertAndPanelSpeakTheInterfaceLanguage()
{
    OneCard c;
    Language danish(int(SupportedLanguage::Danish));
    ScriptedDialogs dialogs;
    QSignalSpy settled(c.view, &PostcardFileView::pictureSettled);
    c.view->handleDroppedImageURL(QUrl::fromLocalFile(writeFile(c.s.root() + "/notes.txt", "hello")));
    QVERIFY(settled.wait(10000));
    QCOMPARE(dialogs.calls, QStringList({"alert Billedet Kan Ikke Bruges"}));
    QVERIFY(
        dialogs.alertMessages.constFirst().startsWith(QString::fromUtf8("\u201Cnotes.txt\u201D er ikke et billede")));

    // The open panel gets two filters, images and all files, both labelled in Danish. QTRY turns
    // the event loop until the second recorded call appears.
    c.view->selectImageFromDisk();
    QTRY_COMPARE(dialogs.calls.size(), 2);
    QCOMPARE(dialogs.openFilters.size(), 2);
    QVERIFY2(dialogs.openFilters.at(0).startsWith("Billeder (*.jpg "), qPrintable(dialogs.openFilters.at(0)));
    QCOMPARE(dialogs.openFilters.at(1), QString("Alle Filer (*)"));
}

void CardViewTest::chosenPictureReplacesThePicture()
{
    OneCard c(jpegBytes(20, 20, Qt::green));
    ScriptedDialogs dialogs;
    PlenwickTest::LogCapture log;
    QSignalSpy settled(c.view, &PostcardFileView::pictureSettled);

    // With no queued answer, the open panel counts as cancelled and the card is unchanged.
    c.view->selectImageFromDisk(); // cancelled
    QTRY_COMPARE(dialogs.calls, QStringList({"open"}));

    // The next open call returns this queued path.
    dialogs.openAnswers.enqueue(writeFile(c.s.root() + "/chosen.png", pngBytes(30, 50)));
    c.view->selectImageFromDisk();
    QVERIFY(settled.wait(10000));
    QVERIFY(log.hasLine("Image updated and card saved for " + idText(c.saved.id)));
    const QByteArray stored =
        QByteArray::fromBase64(fileOf(c.s, "2025_10.week").value("imageData").toString().toLatin1());
    QCOMPARE(QImage::fromData(stored, "JPEG").size(), QSize(30, 50));
}

void CardViewTest::savedPictureIsTheFullPicture()
{
    OneCard c(jpegBytes(1200, 900, Qt::darkCyan));
    QVERIFY(c.waitForPicture(true));
    // What the face shows is a small copy...
    QVERIFY(c.view->pictureFace()->picture().width() < 1200);
    ScriptedDialogs dialogs;
    PlenwickTest::LogCapture log;
    auto out = PlenwickTest::makeTempDir();
    const QString target = out->path() + "/image.jpg";
    dialogs.saveAnswers.enqueue(target);
    c.view->saveImageToDisk();
    // The save panel is offered the name image.jpg and the .jpg extension.
    QCOMPARE(dialogs.calls, QStringList({"save image.jpg .jpg"}));
    QVERIFY(log.hasLine("Image saved to: " + target));
    // ...the saved file is the whole picture, as a JPEG.
    QImageReader reader(target);
    QCOMPARE(reader.format(), QByteArray("jpeg"));
    QCOMPARE(reader.size(), QSize(1200, 900));

    // A missing directory makes writeImage return false and log a warning.
    QVERIFY(!c.view->writeImage(out->path() + "/missing/image.jpg"));
    QVERIFY(log.contains("Error saving image: ", QtWarningMsg));
}

void CardViewTest::removingShowsThePlaceholderAndAFailureShowsTheTruth()
{
    OneCard c(jpegBytes(20, 20, Qt::green));
    QVERIFY(c.waitForPicture(true));
    PlenwickTest::LogCapture log;
    QSignalSpy settled(c.view, &PostcardFileView::pictureSettled);

    c.view->removeCardImage();
    // The placeholder shows before the save completes.
    QVERIFY(!c.view->pictureFace()->hasPicture()); // at once
    QVERIFY(settled.wait(10000));
    QVERIFY(log.hasLine("Image removed and card saved for " + idText(c.saved.id)));
    QVERIFY(!fileOf(c.s, "2025_10.week").contains("imageData"));
    QCOMPARE(fileOf(c.s, "2025_10.week").value("notes").toString(), QString("Notes"));

    // A removal that cannot be saved: the card still holds its picture, and shows it.
    OneCard failing(jpegBytes(20, 20, Qt::green));
    QVERIFY(failing.waitForPicture(true));
    QSignalSpy failedSettled(failing.view, &PostcardFileView::pictureSettled);
    // Removing the year's directory makes the save fail. The face then shows the picture again, as
    // the card still holds it.
    QVERIFY(QDir(failing.s.year.path).removeRecursively());
    failing.view->removeCardImage();
    QVERIFY(!failing.view->pictureFace()->hasPicture());
    QVERIFY(failedSettled.wait(10000));
    QVERIFY(log.hasLine("Failed to remove image for card " + idText(failing.saved.id), QtWarningMsg));
    QVERIFY(failing.waitForPicture(true));
}

void CardViewTest::deletingAsksFirst()
{
    OneCard c;
    ScriptedDialogs dialogs;
    CardSaveCoordinator *coordinator = CardSaveCoordinator::forStore(c.s.store.get());
    // Leaves a debounced notes save pending for the card about to be deleted.
    coordinator->notesChanged(c.saved, c.s.year, "typed, then deleted");

    // Declined: nothing is deleted, and after pending writes and posted events the week file is
    // still there.
    dialogs.confirmAnswers.enqueue(false);
    c.view->confirmDelete();
    QCOMPARE(dialogs.calls, QStringList({"confirm Delete Card?"}));
    c.s.store->waitForPendingWrites();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(c.s.cardFiles(), QStringList({"2025_10.week"}));

    // Confirmed: the card leaves both the store's selection and the stack.
    dialogs.confirmAnswers.enqueue(true);
    c.view->confirmDelete();
    QTRY_VERIFY(c.s.store->selectedTimelineCards().isEmpty());
    QTRY_COMPARE(c.stackScene->stack->count(), 0);

    // Notes of another card typed after the deletion, with twice the quiet time: once
    // they are saved, the deleted card's notes would long have been saved too.
    const auto other = c.s.save(CardsTest::card(utc(2025, 3, 18)));
    QVERIFY(other);
    coordinator->setNotesSaveDelay(CardsTest::notesSaveDelay * 2);
    coordinator->notesChanged(*other, c.s.year, "typed later");
    QTRY_VERIFY(c.s.readCardFile("2025_12.week").contains("typed later"));
    c.s.store->waitForPendingWrites();
    QCoreApplication::sendPostedEvents();
    // Only the other card's file exists, so the deleted card's pending notes did not write
    // 2025_10.week again.
    QCOMPARE(c.s.cardFiles(), QStringList({"2025_12.week"}));
}

void CardViewTest::clicksFocusOrChoose()
{
    // Two cards a week apart. Index 0 is the focused front card.
    Store s(2025);
    s.save(card(utc(2025, 3, 4)));
    s.save(card(utc(2025, 3, 11)));
    StackScene scene(s);
    ScriptedDialogs dialogs;
    PostcardFileView *front = scene.stack->cardView(0);
    PostcardFileView *next = scene.stack->cardView(1);
    QSignalSpy frontTaps(front, &PostcardFileView::tapToFocus);
    QSignalSpy nextTaps(next, &PostcardFileView::tapToFocus);
    QSignalSpy focus(scene.stack, &VerticalCardStack::focusRequested);
    QVERIFY(!next->pictureFace()->acceptDrops());

    // A tap on either face of a card that is not in front emits tapToFocus and asks the stack to
    // focus index 1.
    emit next->notesFace()->tapped();
    emit next->pictureFace()->tapped();
    QCOMPARE(nextTaps.count(), 2);
    QCOMPARE(focus.count(), 2);
    QCOMPARE(focus.at(0).at(0).toInt(), 1);

    // Taps on the front card request no focus. Only the picture face's tap opens the open panel.
    emit front->notesFace()->tapped();
    QCOMPARE(frontTaps.count(), 0);
    emit front->pictureFace()->tapped();
    QCOMPARE(frontTaps.count(), 0);
    QTRY_COMPARE(dialogs.calls, QStringList({"open"}));
}

// A full application, since the tests build a QMenu.
QTEST_MAIN(CardViewTest)
#include "tst_card_view.moc"
