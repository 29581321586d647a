#include "CardSaveCoordinator.h"
#include "CardsTestSupport.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;

using namespace CardsTest;

namespace {

QJsonObject fileOf(const Store &s, const QString &name)
{
    return QJsonDocument::fromJson(s.readCardFile(name)).object();
}

} // namespace

// The data side of editing a card: debounced notes, picture saves, deletion and quit.
class CardEditsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        PlenwickTest::pinEnvironment();
        CardsTest::notesSaveDelay = 150ms;
    }

    void typingIsSavedOnceAfterTheQuietTime();
    void notesSaveRules_data();
    void notesSaveRules();
    void pendingNotesAreDroppedWhenTheCardIsDeleted();
    void notesAndPictureSavesNeverUndoEachOther();
    void pendingNotesAreWrittenBeforeTheProgramEnds();
};

void CardEditsTest::typingIsSavedOnceAfterTheQuietTime()
{
    Store s(2025);
    const auto card = s.save(CardsTest::card(utc(2025, 3, 4)));
    QVERIFY(card);
    PlenwickTest::LogCapture log;
    CardSaveCoordinator *coordinator = CardSaveCoordinator::forStore(s.store.get());
    QCOMPARE(CardSaveCoordinator::forStore(s.store.get()), coordinator);

    QElapsedTimer sinceLastChange;
    for (const QString text : {"S", "Su", "Sun"}) {
        sinceLastChange.start();
        coordinator->notesChanged(*card, s.year, text);
    }
    QCOMPARE(*coordinator->pendingNotes(card->id), QString("Sun"));
    QCOMPARE(*coordinator->newestCard(*card).notes, QString("Sun"));
    QVERIFY(!fileOf(s, "2025_10.week").contains("notes"));

    QTRY_COMPARE(fileOf(s, "2025_10.week").value("notes").toString(), QString("Sun"));
    // A full quiet time after the last change (the timer may fire up to 5 % early).
    QVERIFY2(sinceLastChange.elapsed() >= CardsTest::notesSaveDelay.count() * 95 / 100,
             qPrintable(QString::number(sinceLastChange.elapsed())));
    QTRY_COMPARE(log.count(" auto-saved notes via debouncer."), 1);
    // Nothing is left waiting that could save again.
    QVERIFY(!coordinator->pendingNotes(card->id));
    s.store->waitForPendingWrites();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(log.count(" auto-saved notes via debouncer."), 1);
    QVERIFY(
        log.hasLine("Card " + card->id.toString(QUuid::WithoutBraces).toUpper() + " auto-saved notes via debouncer."));
    QVERIFY(!coordinator->pendingNotes(card->id));
    QCOMPARE(*s.store->selectedTimelineCards().constFirst().notes, QString("Sun"));
}

void CardEditsTest::notesSaveRules_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QVariant>("expected"); // invalid: nothing is saved

    QTest::newRow("blanks on a card without notes") << QVariant() << "   " << QVariant();
    QTest::newRow("trailing blanks only") << QVariant("Sunny week") << "Sunny week  " << QVariant();
    QTest::newRow("leading blank and more") << QVariant("Sunny week") << " Sunny week!" << QVariant(" Sunny week!");
    QTest::newRow("cleared") << QVariant("Sunny week") << "" << QVariant("");
}

void CardEditsTest::notesSaveRules()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, typed);
    QFETCH(QVariant, expected);

    Store s(2025);
    const auto card =
        s.save(CardsTest::card(utc(2025, 3, 4), stored.isValid() ? std::optional(stored.toString()) : std::nullopt));
    PlenwickTest::LogCapture log;
    CardSaveCoordinator *coordinator = CardSaveCoordinator::forStore(s.store.get());
    coordinator->notesChanged(*card, s.year, typed);
    // The quiet time ends; a save, if one is due, starts then and its completion follows the write.
    QTRY_VERIFY(!coordinator->pendingNotes(card->id));
    s.store->waitForPendingWrites();
    QCoreApplication::sendPostedEvents();
    if (!expected.isValid()) {
        const QJsonObject file = fileOf(s, "2025_10.week");
        QCOMPARE(log.count("auto-saved notes"), 0);
        QCOMPARE(file.contains("notes"), stored.isValid());
    } else {
        QTRY_COMPARE(log.count("auto-saved notes"), 1);
        const QJsonObject file = fileOf(s, "2025_10.week");
        QVERIFY(file.contains("notes"));
        QCOMPARE(file.value("notes").toString(), expected.toString());
    }
}

void CardEditsTest::pendingNotesAreDroppedWhenTheCardIsDeleted()
{
    Store s(2025);
    const auto card = s.save(CardsTest::card(utc(2025, 3, 4)));
    CardSaveCoordinator *coordinator = CardSaveCoordinator::forStore(s.store.get());
    coordinator->notesChanged(*card, s.year, "typed just before deleting");
    bool deleted = false;
    coordinator->deleteCard(*card, s.year, [&](bool ok) { deleted = ok; });
    QTRY_VERIFY(deleted);
    QVERIFY(!coordinator->pendingNotes(card->id));

    // Notes of another card typed after the deletion, with twice the quiet time: once
    // they are saved, the deleted card's notes would long have been saved too.
    const auto other = s.save(CardsTest::card(utc(2025, 3, 18)));
    QVERIFY(other);
    coordinator->setNotesSaveDelay(CardsTest::notesSaveDelay * 2);
    coordinator->notesChanged(*other, s.year, "typed later");
    QTRY_COMPARE(fileOf(s, "2025_12.week").value("notes").toString(), QString("typed later"));
    s.store->waitForPendingWrites();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(s.cardFiles(), QStringList({"2025_12.week"}));
    QCOMPARE(s.store->selectedTimelineCards().size(), 1);
    QCOMPARE(s.store->selectedTimelineCards().constFirst().id, other->id);
}

void CardEditsTest::notesAndPictureSavesNeverUndoEachOther()
{
    Store s(2025);
    const auto card = s.save(CardsTest::card(utc(2025, 3, 4), QStringLiteral("old")));
    CardSaveCoordinator *coordinator = CardSaveCoordinator::forStore(s.store.get());
    const QByteArray red = jpegBytes(16, 16, Qt::red);
    const QByteArray blue = jpegBytes(16, 16, Qt::blue);
    PlenwickTest::LogCapture log;

    // The notes save is under way when the picture save starts: both land.
    coordinator->notesChanged(*card, s.year, "notes first");
    coordinator->flushAllNotes();
    int done = 0;
    coordinator->savePicture(*card, s.year, red, [&](auto saved) { done += saved ? 1 : 0; });
    QTRY_COMPARE(done, 1);
    s.store->waitForPendingWrites();
    QTRY_COMPARE(fileOf(s, "2025_10.week").value("notes").toString(), QString("notes first"));
    QCOMPARE(fileOf(s, "2025_10.week").value("imageData").toString().toLatin1(), red.toBase64());

    // The picture save is under way when notes are saved: both land.
    coordinator->savePicture(*card, s.year, blue, [&](auto saved) { done += saved ? 1 : 0; });
    coordinator->notesChanged(*card, s.year, "notes second");
    coordinator->flushAllNotes();
    QTRY_COMPARE(done, 2);
    QTRY_COMPARE(log.count("auto-saved notes"), 2);
    s.store->waitForPendingWrites();
    QCOMPARE(fileOf(s, "2025_10.week").value("notes").toString(), QString("notes second"));
    QCOMPARE(fileOf(s, "2025_10.week").value("imageData").toString().toLatin1(), blue.toBase64());

    // Removing the picture keeps the notes; the view's stale copy of the card does not matter.
    coordinator->removePicture(*card, s.year, [&](auto saved) { done += saved ? 1 : 0; });
    QTRY_COMPARE(done, 3);
    QCOMPARE(fileOf(s, "2025_10.week").value("notes").toString(), QString("notes second"));
    QVERIFY(!fileOf(s, "2025_10.week").contains("imageData"));
    QCOMPARE(s.store->selectedTimelineCards().constFirst().notes, std::optional<QString>("notes second"));
}

void CardEditsTest::pendingNotesAreWrittenBeforeTheProgramEnds()
{
    Store s(2025);
    const auto card = s.save(CardsTest::card(utc(2025, 3, 4)));
    CardSaveCoordinator *coordinator = CardSaveCoordinator::forStore(s.store.get());
    coordinator->setNotesSaveDelay(60s);

    // The file holds the notes when it returns (the quit sequence, in
    // Launch::beforeQuit, calls it as the application quits).
    coordinator->notesChanged(*card, s.year, "written at quit");
    QVERIFY(coordinator->finishBeforeQuit());
    QCOMPARE(fileOf(s, "2025_10.week").value("notes").toString(), QString("written at quit"));
}

QTEST_MAIN(CardEditsTest)
#include "tst_card_edits.moc"
