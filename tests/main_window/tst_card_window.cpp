#include "CardsTestSupport.h"
#include "ContentView.h"
#include "NewWeekPickerView.h"
#include "TestSupport.h"
#include "VerticalCardStack.h"
#include "WeekTile.h"

#include <QDialog>
#include <QSignalSpy>
#include <QTest>

using namespace CardsTest;

namespace {

// The window's content over a year of three cards, shown.
struct Window
{
    Window() : s(2025, "en_US", utc(2025, 6, 18))
    {
        for (int week : {10, 11, 12})
            s.save(card(*s.weekCalendar->date(2025, week, 2, 9), QStringLiteral("Week %1").arg(week)));
        view = std::make_unique<ContentView>(s.store.get());
        view->setNewCardFocusDelay(std::chrono::milliseconds(0));
        view->resize(850, 750);
        view->show();
    }
    bool showsCards()
    {
        // The newest cards show first; the tests want the whole year.
        return QTest::qWaitFor(
            [&] { return view->contentState() == ContentView::ContentState::Cards && !s.store->isLoadingCards(); },
            10000);
    }

    Store s;
    std::unique_ptr<ContentView> view;
};

} // namespace

// The card stack, the week picker and the week files inside the window's content.
class CardWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    void theStackFollowsTheWindowsIndexAndReportsItsOwn();
    void theNewCardSheetCreatesAndFocusesTheCard();
    void weekFilesThroughTheWindow();
};

void CardWindowTest::theStackFollowsTheWindowsIndexAndReportsItsOwn()
{
    Window w;
    QVERIFY(w.showsCards());
    VerticalCardStack *stack = w.view->cardStack();
    QTRY_COMPARE(stack->count(), 3);
    QVERIFY(stack->isVisible());
    QCOMPARE(stack->boundingRect(), QRectF(QPointF(0, 0), QSizeF(w.view->size())));

    // A wheel step (negative: to the higher index) moves the stack.
    w.view->handleScroll(-5);
    QCOMPARE(w.view->currentIndex(), 1);
    QCOMPARE(stack->finalCurrentIndex(), 1);

    // A drag that settles elsewhere, and a click on another card, move the window's index.
    stack->handleDragChanged(-200);
    stack->handleDragEnded(-200, -400);
    QCOMPARE(w.view->currentIndex(), 2);
    emit stack->focusRequested(0);
    QCOMPARE(w.view->currentIndex(), 0);
    QCOMPARE(stack->finalCurrentIndex(), 0);

    // Without cards the stack is not shown.
    w.s.store->loadCards(std::nullopt);
    QTRY_COMPARE(w.view->contentState(), ContentView::ContentState::EmptyCards);
    QVERIFY(!stack->isVisible());
}

void CardWindowTest::theNewCardSheetCreatesAndFocusesTheCard()
{
    Window w;
    QVERIFY(w.showsCards());
    w.view->showNewCardSheet();
    QVERIFY(w.view->showingNewCardSheet());
    auto *picker = w.view->newCardSheet()->findChild<NewWeekPickerView *>();
    QVERIFY(picker);
    QCOMPARE(picker->timeline().id, w.s.year.id);
    QVERIFY(picker->tile(11)->isFilled());

    picker->createCardForWeek(20);
    QTRY_VERIFY(!w.view->showingNewCardSheet());
    const QList<CardFileContent> cards = w.s.store->selectedTimelineCards();
    QCOMPARE(cards.size(), 4);
    int created = -1;
    for (int i = 0; i < cards.size(); ++i) {
        if (w.s.weekCalendar->weekOfYear(cards[i].timestamp) == 20)
            created = i;
    }
    QVERIFY(created >= 0);
    QTRY_COMPARE(w.view->currentIndex(), created);
    QCOMPARE(w.view->cardStack()->finalCurrentIndex(), created);

    // A year change in the picker becomes the window's selected year.
    w.view->showNewCardSheet();
    picker = w.view->newCardSheet()->findChild<NewWeekPickerView *>();
    picker->changeTimelineYear(2024);
    QTRY_COMPARE(w.view->selectedYear()->year, 2024);
    QCOMPARE(w.view->currentIndex(), 0);
    QTRY_COMPARE(w.view->cardStack()->count(), 4);
}

void CardWindowTest::weekFilesThroughTheWindow()
{
    Window w;
    QVERIFY(w.showsCards());
    ScriptedDialogs dialogs;
    PlenwickTest::LogCapture log;

    // The download command exports the card in front.
    w.view->handleScroll(-5);
    const CardFileContent front = w.s.store->selectedTimelineCards().at(1);
    const QString exported = w.s.root() + "/exported.week";
    dialogs.saveAnswers.enqueue(exported);
    w.view->exportCurrentWeek();
    QCOMPARE(dialogs.calls.last(), QStringLiteral("save 2025_11.week .week"));
    QVERIFY(log.hasLine("Week file exported to: " + exported));

    // The upload command imports it again into the year: its week is taken, so
    // nothing is overwritten.
    dialogs.openAnswers.enqueue(exported);
    w.view->handleUploadWeekFileCommand();
    QTRY_VERIFY(log.hasLine("[Import] Failed to save imported card via fileDataManager.", QtWarningMsg));
    QCOMPARE(w.s.store->selectedTimelineCards().size(), 3);

    // A week file of a free week, dropped on the window, comes to the front.
    const QString dropped =
        writeFile(w.s.root() + "/summer.week", "{\"timestamp\": \"2025-07-09T10:00:00Z\", \"notes\": \"Summer\"}");
    w.view->handleWeekFileDrop({QUrl::fromLocalFile(dropped)});
    QTRY_COMPARE(w.s.store->selectedTimelineCards().size(), 4);
    const QList<CardFileContent> cards = w.s.store->selectedTimelineCards();
    int summer = -1;
    for (int i = 0; i < cards.size(); ++i) {
        if (cards[i].notes == std::optional<QString>("Summer"))
            summer = i;
    }
    QTRY_COMPARE(w.view->currentIndex(), summer);
    QCOMPARE(w.view->cardStack()->finalCurrentIndex(), summer);
}

QTEST_MAIN(CardWindowTest)
#include "tst_card_window.moc"
