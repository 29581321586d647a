// The main window's state and navigation: year selection, the front card, the
// content states, the year menus and the sheets.

#include "AddCardButton.h"
#include "CardFaceStyle.h"
#include "CardPictureFace.h"
#include "ContentStateView.h"
#include "ContentView.h"
#include "FileTimelineTabView.h"
#include "Log.h"
#include "PostcardFileView.h"
#include "SavingToast.h"
#include "SettingsView.h"
#include "SpringAnimator.h"
#include "StoreCoding.h"
#include "TestSupport.h"
#include "TopBarView.h"
#include "VerticalCardStack.h"
#include "WindowTestSupport.h"
#include "YearPickerButton.h"
#include "YearTabStrip.h"

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <cmath>
#include <limits>

using namespace WindowTest;
using namespace std::chrono_literals;

namespace {

// Flattens a menu into strings so one list comparison checks order, labels and enabled state
// together. Separators become "---" and a disabled action gets " (off)" appended, so a disabled
// Delete Year reads "Delete Year (off)". Texts are taken as the menu stores them, so a year named
// "A&B" appears as "A&&B".
QStringList actionTexts(const QMenu *menu)
{
    QStringList texts;
    for (QAction *action : menu->actions())
        texts.append(action->isSeparator()
                         ? QStringLiteral("---")
                         : action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)")));
    return texts;
}

// The text the state page under `parent` shows (loading, no year selected yet,
// no cards), or none.
QString stateText(const QWidget *parent)
{
    // Accepts either the ContentStateView itself or a widget that holds one. For any other widget,
    // qobject_cast yields null and the first ContentStateView below `parent` is searched instead.
    // Callers must pass one of these two kinds of widget.
    const auto *states = qobject_cast<const ContentStateView *>(parent);
    if (!states)
        states = parent->findChild<ContentStateView *>();
    // Returns the first visible label with text, in findChildren order. isVisible is false until
    // the window is shown, which is why every caller shows its window first. Labels of pages that
    // are not the current state are hidden and so skipped.
    for (const QLabel *label : states->findChildren<QLabel *>())
        if (label->isVisible() && !label->text().isEmpty())
            return label->text();
    return QString();
}

// Matches the stored text exactly, so callers pass the escaped form, e.g. "Trip && Co". Returns
// nullptr when no action matches.
QAction *actionNamed(const QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

} // namespace

// Each slot builds its own store fixture and ContentView, so no view or store state carries from
// one test to the next. The localization is the only shared state, and it is reset in init.
class ContentViewTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Runs once, before the first test.
        PlenwickTest::pinEnvironment();
        useTestLocalization();
    }

    // init runs before every test function. The shared LocalizationManager is process-wide, so
    // resetting it here keeps the language switch in languageSwitchesEveryVisibleText from
    // reaching later tests.
    void init() { useTestLocalization(); }

    // Launch: loading years, then the first year selected and its card shown.
    void selectsTheFirstYearWhenTheYearsArrive()
    {
        PlenwickTest::LogCapture log;
        // Built with false and only launched after the view is shown, so the view first observes
        // the store before any year exists, in the LoadingYears state.
        StoreFixture fixture(false);
        ContentView view(fixture.store.get());
        view.resize(800, 700);
        view.show();
        QCOMPARE(view.contentState(), ContentView::ContentState::LoadingYears);
        QCOMPARE(stateText(&view), QStringLiteral("Loading Years..."));
        // After the launch the view selects the first year on its own, and then the cards of that
        // year load.
        fixture.waitUntilLaunched();
        QTRY_VERIFY(view.selectedYear().has_value());
        QCOMPARE(view.selectedYear()->name, QStringLiteral("My Timeline"));
        QTRY_COMPARE(view.contentState(), ContentView::ContentState::Cards);
        QCOMPARE(fixture.store->selectedTimelineCards().size(), 1);
        QCOMPARE(view.currentIndex(), 0);
        // Exactly one log line shows the automatic selection ran once, not again for each later
        // change.
        QCOMPARE(log.count(QStringLiteral("ContentView: Automatically selecting first year: My Timeline")), 1);
        QVERIFY(view.addCardButton()->isVisible());

        // Adding a year changes the list of ids but not the selection.
        fixture.createYear(QStringLiteral("Trip"));
        QCOMPARE(view.selectedYear()->name, QStringLiteral("My Timeline"));
        // The count stays at one: a change to the year list after a selection does not run the
        // automatic selection again.
        QCOMPARE(log.count(QStringLiteral("Automatically selecting")), 1);
    }

    // Years exist but none is selected yet (the view was made after the launch).
    void showsTheLoadingTextWhileNoYearIsSelected()
    {
        // This fixture is already launched, but the view is never shown, so it keeps no selection.
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        QVERIFY(!view.selectedYear());
        QCOMPARE(view.contentState(), ContentView::ContentState::NoYearSelected);
        // isVisibleTo checks the widget's own visibility relative to the view, which matters here
        // because the view itself is not shown.
        QVERIFY(!view.addCardButton()->isVisibleTo(&view));
        // That state's page says the years are loading (a shown view selects a
        // year at once, so the page is shown on its own).
        QWidget window;
        auto *states = new ContentStateView(&window);
        states->setState(ContentStateView::State::NoYearSelected);
        window.show();
        QCOMPARE(stateText(states), QStringLiteral("Loading Years..."));
    }

    // A state's page is built when the state first shows: a start that goes
    // straight to the cards builds none.
    void statePagesAreBuiltWhenTheyFirstShow()
    {
        QWidget window;
        auto *states = new ContentStateView(&window);
        // Passing through LoadingYears to Cards before the window is shown must build neither
        // page.
        states->setState(ContentStateView::State::LoadingYears);
        states->setState(ContentStateView::State::Cards);
        window.resize(800, 700);
        states->resize(800, 700);
        window.show();
        // No child widgets at all proves that neither the LoadingYears page nor the Cards page was
        // built.
        QVERIFY(states->findChildren<QWidget *>().isEmpty());

        // The first switch to EmptyCards builds its page, with exactly one button.
        states->setState(ContentStateView::State::EmptyCards);
        QPushButton *addFirst = states->findChild<QPushButton *>();
        QVERIFY(addFirst && addFirst->isVisible());
        QCOMPARE(addFirst, namedChild<QPushButton>(states, "addFirstCardButton"));
        QCOMPARE(states->findChildren<QPushButton *>().size(), 1);
        // Leaving the state hides its page but keeps it, so the earlier pointer is still valid and
        // now reports hidden.
        states->setState(ContentStateView::State::Cards);
        QVERIFY(!addFirst->isVisible());
        // No progress bar exists because the LoadingYears page was never shown and so never built.
        QVERIFY(states->findChildren<QProgressBar *>().isEmpty());
    }

    void showsTheLoadingCardsEmptyAndWelcomeStates()
    {
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        QVERIFY(showCards(view));

        const std::optional<FileTimeline> trip = fixture.createYear(QStringLiteral("Trip"));
        QVERIFY(trip);
        // selectYear switches to LoadingCards at once, before any card is read, and the loading
        // text names the selected year.
        view.selectYear(*trip);
        QCOMPARE(view.contentState(), ContentView::ContentState::LoadingCards);
        QCOMPARE(stateText(&view), QStringLiteral("Loading Cards for Trip..."));
        QTRY_COMPARE(view.contentState(), ContentView::ContentState::Cards);

        // A year without cards.
        const CardFileContent only = fixture.store->selectedTimelineCards().constFirst();
        bool deleted = false;
        fixture.store->deleteCard(only, *trip, [&](bool ok) { deleted = ok; });
        QTRY_VERIFY(deleted);
        QTRY_COMPARE(view.contentState(), ContentView::ContentState::EmptyCards);
        QCOMPARE(stateText(&view), QStringLiteral("No cards yet."));
        QVERIFY(namedChild<QPushButton>(&view, "addFirstCardButton")->isVisible());
        // The add button stays in the top bar for an empty year, but it is hidden in the Welcome
        // state checked below.
        QVERIFY(view.addCardButton()->isVisible());

        // No years at all.
        view.deleteYear(*trip);
        QTRY_COMPARE(view.selectedYear()->name, QStringLiteral("My Timeline"));
        view.deleteYear(*view.selectedYear());
        QTRY_VERIFY(!view.selectedYear());
        QTRY_COMPARE(view.contentState(), ContentView::ContentState::Welcome);
        QVERIFY(namedChild<QPushButton>(&view, "createFirstYearButton")->isVisible());
        QCOMPARE(namedChild<QPushButton>(&view, "createFirstYearButton")->text(), QStringLiteral("Create First Year"));
        QCOMPARE(namedChild<QPushButton>(&view, "signInToShareButton")->text(), QStringLiteral("Sign In to Share"));
        QCOMPARE(namedChild<QLabel>(&view, "logo")->size(), QSize(360, 160));
        // A non-null pixmap shows the logo was drawn when the Welcome page first showed.
        QVERIFY(!namedChild<QLabel>(&view, "logo")->pixmap().isNull()); // drawn when the page first shows
        QVERIFY(!view.addCardButton()->isVisible());
    }

    // A year's newest cards show while the rest of its cards are still read;
    // until then its loading text shows, even over another year's cards.
    void showsTheFirstCardsOfALoadingYear()
    {
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        QVERIFY(showCards(view));
        const std::optional<FileTimeline> trip = fixture.createYear(QStringLiteral("Trip"));
        QVERIFY(trip);
        // Five new cards plus the one the year starts with give the six checked at the end.
        QCOMPARE(fixture.addCards(*trip, 5).size(), 5);

        QList<ContentView::ContentState> whenFirstCardsShow;
        // The view's state is recorded only when isLoadingMoreCards turns true, the moment the
        // first cards of the year have arrived. The list must equal {Cards}, which means the view
        // was already showing cards at that single moment.
        QObject::connect(fixture.store.get(), &FileSystemDataManager::isLoadingMoreCardsChanged, &view, [&] {
            if (fixture.store->isLoadingMoreCards())
                whenFirstCardsShow.append(view.contentState());
        });
        view.selectYear(*trip);
        QCOMPARE(view.contentState(), ContentView::ContentState::LoadingCards);
        QTRY_VERIFY(!fixture.store->isLoadingCards());
        QCOMPARE(whenFirstCardsShow, QList<ContentView::ContentState>{ContentView::ContentState::Cards});
        QCOMPARE(view.contentState(), ContentView::ContentState::Cards);
        QCOMPARE(fixture.store->selectedTimelineCards().size(), 6);
    }

    void handleScroll_data()
    {
        // `start` is the index before the scroll. `expected` is the index after it. `cooldown`
        // says whether the step started the scroll cooldown.
        QTest::addColumn<int>("start");
        QTest::addColumn<double>("delta");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("cooldown");
        // A delta whose magnitude is at most 1.0, or NaN, is dropped without starting the
        // cooldown.
        QTest::newRow("1.0 is ignored") << 2 << 1.0 << 2 << false;
        QTest::newRow("-1.0 is ignored") << 2 << -1.0 << 2 << false;
        QTest::newRow("not a number is ignored") << 2 << std::numeric_limits<double>::quiet_NaN() << 2 << false;
        // Any larger magnitude moves exactly one card: a positive delta lowers the index, a
        // negative one raises it. For example, 2 with 10.0 gives 1.
        QTest::newRow("1.5 steps to the lower index") << 2 << 1.5 << 1 << true;
        QTest::newRow("-1.5 steps to the higher index") << 2 << -1.5 << 3 << true;
        QTest::newRow("down arrow") << 2 << 10.0 << 1 << true;
        QTest::newRow("up arrow") << 2 << -10.0 << 3 << true;
        // With five cards the indices run from 0 to 4. At either end the index holds, but the
        // cooldown still starts.
        QTest::newRow("at the first card") << 0 << 10.0 << 0 << true;
        QTest::newRow("at the last card") << 4 << -10.0 << 4 << true;
    }

    void handleScroll()
    {
        QFETCH(int, start);
        QFETCH(double, delta);
        QFETCH(int, expected);
        QFETCH(bool, cooldown);
        StoreFixture fixture;
        const FileTimeline year = fixture.year(0);
        // Year 0 already holds one card, so adding four gives the five cards the rows assume.
        fixture.addCards(year, 4);
        ContentView view(fixture.store.get());
        view.selectYear(year);
        QTRY_COMPARE(fixture.store->selectedTimelineCards().size(), 5);
        // setCurrentIndex places the start index directly, without starting a cooldown, so the
        // single scroll that follows is always taken.
        view.setCurrentIndex(start);
        view.handleScroll(delta);
        QCOMPARE(view.currentIndex(), expected);
        QCOMPARE(view.scrollCooldownActive(), cooldown);
    }

    void scrollStepsWaitForTheCooldown()
    {
        StoreFixture fixture;
        const FileTimeline year = fixture.year(0);
        fixture.addCards(year, 2);
        ContentView view(fixture.store.get());
        // A short cooldown keeps QTRY_VERIFY's wait brief.
        view.setScrollCooldownDuration(150ms);
        view.selectYear(year);
        // There are three cards, so only indices 0 to 2 exist.
        QTRY_COMPARE(fixture.store->selectedTimelineCards().size(), 3);

        // At the first card a positive delta moves nothing but starts the cooldown...
        view.handleScroll(20);
        QCOMPARE(view.currentIndex(), 0);
        QVERIFY(view.scrollCooldownActive());
        // ...so a step right after it is dropped, not queued...
        view.handleScroll(-20);
        QCOMPARE(view.currentIndex(), 0);
        // ...and one after the cooldown is taken.
        QTRY_VERIFY(!view.scrollCooldownActive());
        view.handleScroll(-20);
        QCOMPARE(view.currentIndex(), 1);
        QVERIFY(view.scrollCooldownActive());
    }

    void scrollWithoutCardsDoesNothing()
    {
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        view.handleScroll(-20); // no year selected, no cards loaded
        QCOMPARE(view.currentIndex(), 0);
        // Unlike a step at the first card, a scroll with no cards starts no cooldown.
        QVERIFY(!view.scrollCooldownActive());
    }

    void reconcileCurrentIndex_data()
    {
        // The lists hold numbers into six card ids made fresh for each row. In logLine, "{n}"
        // stands for id n, and an empty logLine means no ContentView line may be logged.
        QTest::addColumn<int>("start");
        QTest::addColumn<QList<int>>("oldCards");
        QTest::addColumn<QList<int>>("newCards");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("logLine");
        // Same count and different order: the front card's id is followed to its new place. Id 1
        // moves from index 1 to index 0.
        QTest::newRow("reordered: the front card stays in front")
            << 1 << QList<int>{0, 1, 2} << QList<int>{1, 2, 0} << 0
            << "ContentView: Card list updated (same count). Restoring focus to ID {1} from old index 1 to new index "
               "0.";
        // The id at the front index is unchanged, so nothing is logged and the index stays.
        QTest::newRow("same count, front card in place") << 1 << QList<int>{0, 1, 2} << QList<int>{3, 1, 2} << 1 << "";
        QTest::newRow("same count, front card gone")
            << 1 << QList<int>{0, 1, 2} << QList<int>{0, 3, 2} << 0
            << "ContentView: Focused card ID {1} disappeared after update (same count). Resetting to 0.";
        // A new year with as many cards counts as a same-count update whose front id vanished, so
        // the index resets to 0.
        QTest::newRow("another year with as many cards")
            << 2 << QList<int>{0, 1, 2} << QList<int>{3, 4, 5} << 0
            << "ContentView: Focused card ID {2} disappeared after update (same count). Resetting to 0.";
        // When the count changes and the index is still in range, it is kept by number: index 2
        // now shows id 1, not id 2.
        QTest::newRow("a card added keeps the number") << 2 << QList<int>{0, 1, 2} << QList<int>{3, 0, 1, 2} << 2 << "";
        // Start 2 with one card left is out of range, so it clamps to the last card, 0.
        QTest::newRow("cards removed beyond the index")
            << 2 << QList<int>{0, 1, 2} << QList<int>{0} << 0
            << "ContentView: CurrentIndex 2 out of bounds for new card count 1. Clamping to last card.";
        QTest::newRow("list emptied")
            << 0 << QList<int>{0} << QList<int>{} << 0
            << "ContentView: selectedTimelineCards is now empty. Resetting currentIndex to 0.";
    }

    void reconcileCurrentIndex()
    {
        QFETCH(int, start);
        QFETCH(QList<int>, oldCards);
        QFETCH(QList<int>, newCards);
        QFETCH(int, expected);
        QFETCH(QString, logLine);
        // The ids are new for each data row, so log lines from one row can never match another
        // row.
        QList<QUuid> ids;
        for (int i = 0; i < 6; ++i)
            ids.append(QUuid::createUuid());
        // Maps row numbers to cards through cardsWithIds, so a list such as {1, 2, 0} gives cards
        // whose ids are ids[1], ids[2] and ids[0].
        auto cards = [&](const QList<int> &numbers) {
            QList<QUuid> chosen;
            for (int n : numbers)
                chosen.append(ids[n]);
            return cardsWithIds(chosen);
        };
        // Ids are logged in upper case without braces, so the placeholders are filled in that same
        // form.
        for (int i = 0; i < ids.size(); ++i)
            logLine.replace(QStringLiteral("{%1}").arg(i), ids[i].toString(QUuid::WithoutBraces).toUpper());

        StoreFixture fixture;
        ContentView view(fixture.store.get());
        view.setCurrentIndex(start);
        // The capture starts after setCurrentIndex, so only lines from reconcileCurrentIndex are
        // inspected.
        PlenwickTest::LogCapture log;
        // Called directly with both lists. The store's own card list plays no part here.
        view.reconcileCurrentIndex(cards(oldCards), cards(newCards));
        QCOMPARE(view.currentIndex(), expected);
        // With no expected line, any line containing "ContentView" fails, and the message prints
        // the captured log.
        if (logLine.isEmpty())
            QVERIFY2(!log.contains(QStringLiteral("ContentView")), qPrintable(log.lines().join('\n')));
        else
            QVERIFY2(log.hasLine(logLine), qPrintable(log.lines().join('\n')));
    }

    void followsTheStoreWhenCardsAreAddedAndRemoved()
    {
        StoreFixture fixture;
        const FileTimeline year = fixture.year(0);
        fixture.addCards(year, 2);
        ContentView view(fixture.store.get());
        view.selectYear(year);
        QTRY_COMPARE(fixture.store->selectedTimelineCards().size(), 3);
        view.setCurrentIndex(2);
        const CardFileContent last = fixture.store->selectedTimelineCards().at(2);
        bool deleted = false;
        // Deleting the card at index 2 of 3 changes the count and leaves index 2 out of range, so
        // the view clamps to the new last card, 1.
        fixture.store->deleteCard(last, year, [&](bool ok) { deleted = ok; });
        QTRY_VERIFY(deleted);
        QTRY_COMPARE(view.currentIndex(), 1);
    }

    void focusesANewCardAfterItsDelay()
    {
        StoreFixture fixture;
        const FileTimeline year = fixture.year(0);
        const QList<CardFileContent> added = fixture.addCards(year, 2);
        ContentView view(fixture.store.get());
        // focusNewCard waits this long before it moves, which is why the index is first checked
        // unchanged and then awaited.
        view.setNewCardFocusDelay(20ms);
        view.selectYear(year);
        QTRY_COMPARE(fixture.store->selectedTimelineCards().size(), 3);
        const QList<CardFileContent> cards = fixture.store->selectedTimelineCards();
        // The position comes from the store's ordering. It must be above 0 so that the move away
        // from 0 can be seen.
        const int position = int(cards.indexOf(added.constFirst()));
        QVERIFY(position > 0);

        PlenwickTest::LogCapture log;
        view.focusNewCard(added.constFirst());
        QCOMPARE(view.currentIndex(), 0); // nothing happens at once
        QTRY_COMPARE(view.currentIndex(), position);
        // The log line carries the upper-case id without braces and the resolved index.
        QVERIFY(log.hasLine(QStringLiteral("New card created/imported: %1. Attempting to focus. New index: %2")
                                .arg(added.constFirst().id.toString(QUuid::WithoutBraces).toUpper())
                                .arg(position)));

        // A card that is not in the list brings the first card to the front.
        CardFileContent missing;
        missing.id = QUuid::createUuid();
        // An id missing from the list resolves to index 0, which moves the view back from
        // `position`.
        view.focusNewCard(missing);
        QTRY_COMPARE(view.currentIndex(), 0);
    }

    void focusCardMovesToTheTappedCard()
    {
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        QSignalSpy changes(&view, &ContentView::currentIndexChanged);
        view.focusCard(0); // already in front
        QCOMPARE(changes.count(), 0);
        // A real change emits currentIndexChanged exactly once.
        view.focusCard(3);
        QCOMPARE(view.currentIndex(), 3);
        QCOMPARE(changes.count(), 1);
    }

    // Cards appear at rest, the front one fanned out; only a change of focus
    // moves the faces.
    void theFrontCardIsFannedOutWhenItAppears()
    {
        StoreFixture fixture;
        fixture.addCards(fixture.year(0), 2);
        ContentView view(fixture.store.get());
        view.resize(900, 800);
        VerticalCardStack *stack = view.cardStack();
        QVERIFY(stack);
        // With the timer off, the spring moves only through advance(), so every step below is
        // deterministic.
        stack->animator()->setTimerDriven(false);
        view.show();
        QTRY_VERIFY(!fixture.store->isLoadingCards());
        QTRY_COMPARE(fixture.store->selectedTimelineCards().size(), 3);
        QCOMPARE(stack->cardView(2) != nullptr, true);
        // A card's fan-out is its picture face's rotation: focusedRotation for the front card, 0
        // for resting cards.
        const auto fanned = [stack](int index) { return stack->cardView(index)->pictureFace()->rotation(); };
        // The first front card starts fanned out at once, with no animation toward it.
        QCOMPARE(fanned(0), CardFaceStyle::focusedRotation);
        QTRY_VERIFY(stack->cardView(0)->pictureFace()->isVisible());
        QCOMPARE(fanned(1), 0.0);

        view.focusCard(1);
        QCOMPARE(fanned(1), 0.0); // on its way, not there at once
        // One 0.05 step leaves the new front card strictly between rest and fanned out.
        stack->animator()->advance(0.05);
        QVERIFY(fanned(1) > 0.0 && fanned(1) < CardFaceStyle::focusedRotation);
        // A hundred more steps let the spring settle. The comparison is rounded to thousandths to
        // absorb the small float remainder of the spring.
        for (int i = 0; i < 100; ++i)
            stack->animator()->advance(0.05);
        QCOMPARE(qRound(fanned(1) * 1000), qRound(CardFaceStyle::focusedRotation * 1000));
        QCOMPARE(qRound(fanned(0) * 1000), 0);
    }

    void applyYearChangeTakesTheStoresCopy()
    {
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        FileTimeline picked = fixture.year(0);
        view.selectYear(picked);
        // The index is set away from 0 so that the reset done by applyYearChange can be seen.
        view.setCurrentIndex(2);
        PlenwickTest::LogCapture log;

        // applyYearChange looks the year up by id in the store and keeps the store's record. The
        // stale name is therefore dropped, and the index returns to 0.
        picked.name = QStringLiteral("stale copy");
        view.applyYearChange(picked);
        QCOMPARE(view.selectedYear()->name, QStringLiteral("My Timeline"));
        QCOMPARE(view.currentIndex(), 0);
        QVERIFY(log.hasLine(QStringLiteral("ContentView selectedYear updated to: My Timeline with year 2025")));
        QVERIFY(log.hasLine(QStringLiteral("ContentView received year change to: 2025")));

        // An id the store does not know falls back to the year as passed in; the index still
        // resets.
        FileTimeline unknown;
        unknown.id = QUuid::createUuid();
        unknown.name = QStringLiteral("Elsewhere");
        unknown.year = 2019;
        view.setCurrentIndex(1);
        view.applyYearChange(unknown);
        QCOMPARE(view.selectedYear()->name, QStringLiteral("Elsewhere"));
        QCOMPARE(view.currentIndex(), 0);
        QVERIFY(log.hasLine(QStringLiteral(
            "ContentView could not find refreshed year in FSDM, using picker's version for year 2019.")));
    }

    // The window's copy of the selected year follows the store's record, so a
    // year change made from it after a reorder keeps the new order.
    void selectedYearFollowsReorderAndRename()
    {
        StoreFixture fixture;
        // "B" is created after the first year, so it takes display order 1.
        fixture.createYear(QStringLiteral("B"));
        ContentView view(fixture.store.get());
        const FileTimeline b = fixture.year(1);
        view.selectYear(b);
        QCOMPARE(view.selectedYear()->displayOrder, 1);

        // Moving "B" to the front updates the view's copy to order 0 without any new selection.
        fixture.store->moveTimelines({1}, 0);
        QTRY_COMPARE(fixture.year(0).name, QStringLiteral("B"));
        QCOMPARE(view.selectedYear()->displayOrder, 0);

        bool renamed = false;
        // The rename goes through the store alone. The view's copy takes the new name and the
        // store's path.
        fixture.store->renameTimeline(*view.selectedYear(), QStringLiteral("Bee"),
                                      [&](std::optional<FileTimeline> year) { renamed = year.has_value(); });
        QTRY_VERIFY(renamed);
        QCOMPARE(view.selectedYear()->name, QStringLiteral("Bee"));
        QCOMPARE(view.selectedYear()->path, fixture.year(0).path);

        // The week picker changes the year of the window's copy.
        bool changed = false;
        // The year change starts from the view's copy, so the copy must already carry the
        // reordered displayOrder.
        fixture.store->changeYear(*view.selectedYear(), 2023,
                                  [&](std::optional<FileTimeline> year) { changed = year.has_value(); });
        QTRY_VERIFY(changed);
        const QString root = fixture.root();
        // The store is dropped and the same root is reopened, so the checks below read what was
        // written to disk: "Bee" first, with year 2023.
        fixture.store.reset();
        StoreFixture reopened(true, root);
        QCOMPARE(reopened.yearNames(), (QStringList{"Bee", "My Timeline"}));
        QCOMPARE(reopened.year(0).year, 2023);
    }

    void yearChangeIntoAnOccupiedWeekIsExplained()
    {
        // Two cards that would share week 14 of 2025: the year stays, and the
        // window says which week.
        struct AlertDialogs : WindowTest::ScriptedDialogs
        {
            QStringList alerts;
            // Records each alert as "title|message" instead of showing a dialog.
            void alert(QWidget *, const QString &title, const QString &message) override
            {
                alerts << title + '|' + message;
            }
        } dialogs;
        // Installs the recording dialogs so the store's alert reaches them. They are removed again
        // before the checks.
        Dialogs::setCurrent(&dialogs);
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        const FileTimeline year = fixture.year(0);
        // The card files are written straight into the year's folder under the store's own file
        // names, bypassing the store's checks. The alert below shows that the two dates would land
        // in the same week of the new year.
        for (const QDate date : {QDate(2024, 4, 3), QDate(2025, 4, 2)}) {
            const CardFileContent card{QUuid::createUuid(), QDateTime(date, QTime(12, 0), Qt::UTC), QString(),
                                       std::nullopt};
            QFile file(year.path + QLatin1Char('/') + fixture.store->cardFileName(card.timestamp));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(*StoreCoding::encodeCard(card));
        }
        // The outer optional tells "callback not yet run" apart from "ran and returned no year",
        // so QTRY_VERIFY waits for the callback itself.
        std::optional<std::optional<FileTimeline>> changed;
        fixture.store->changeYear(year, 2025, [&](std::optional<FileTimeline> result) { changed = result; });
        QTRY_VERIFY(changed.has_value());
        Dialogs::setCurrent(nullptr);
        // An empty inner result means the change was refused, and the year kept its old value.
        QVERIFY(!*changed);
        QCOMPARE(fixture.year(0).year, year.year);
        QCOMPARE(
            dialogs.alerts,
            QStringList{QStringLiteral(
                "Year Not Changed|Two cards would fall in week 14 of the new year, so the year was not changed.")});
    }

    void selectingTheSelectedYearChangesNothing()
    {
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        const FileTimeline year = fixture.year(0);
        view.selectYear(year);
        QTRY_VERIFY(!fixture.store->isLoadingCards());
        // Selecting the already selected year must keep this index and emit no loading change.
        view.setCurrentIndex(3);
        QSignalSpy loading(fixture.store.get(), &FileSystemDataManager::isLoadingCardsChanged);
        view.selectYear(year);
        QCOMPARE(view.currentIndex(), 3);
        QCOMPARE(loading.count(), 0);
    }

    void addsAYearFromTheNamingPrompt()
    {
        DialogsScope scope;
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        view.resize(800, 700);
        view.selectYear(fixture.year(0));
        view.setCurrentIndex(2);

        // The answer's slash comes back as an underscore in the created name, "Trip_2024".
        scope.dialogs.textAnswers.enqueue(QStringLiteral("Trip/2024"));
        view.showAddYearAlert();
        QCOMPARE(scope.dialogs.prompts.size(), 1);
        QCOMPARE(scope.dialogs.prompts[0].title, QStringLiteral("New Year Name"));
        QCOMPARE(scope.dialogs.prompts[0].message, QStringLiteral("Enter a name for your new year:"));
        QCOMPARE(scope.dialogs.prompts[0].initialText, QStringLiteral("Untitled Year"));
        QCOMPARE(scope.dialogs.prompts[0].acceptLabel, QStringLiteral("Create"));
        QTRY_COMPARE(view.selectedYear()->name, QStringLiteral("Trip_2024"));
        QCOMPARE(view.currentIndex(), 0);
        // The new year is selected, and its cards are the ones the store has loaded.
        QTRY_COMPARE(fixture.store->idOfCurrentlyLoadedCards(), std::optional<QUuid>(view.selectedYear()->id));

        // Cancelled, or emptied: nothing is created.
        scope.dialogs.textAnswers.enqueue(std::nullopt);
        view.showAddYearAlert();
        scope.dialogs.textAnswers.enqueue(QString());
        view.showAddYearAlert();
        // Pending writes and posted events are flushed first, so any year created by mistake would
        // already be counted.
        fixture.store->waitForPendingWrites();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(fixture.store->timelines().size(), 2);
    }

    void createFirstYearPrefillsTheCurrentYear()
    {
        DialogsScope scope;
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        view.showCreateFirstYearAlert();
        QCOMPARE(scope.dialogs.prompts.size(), 1);
        // The prompt is prefilled with the current year, 2025 in this fixture.
        QCOMPARE(scope.dialogs.prompts[0].initialText, QStringLiteral("My 2025 Year"));
    }

    void deletingSelectsTheFirstRemainingYear()
    {
        StoreFixture fixture;
        fixture.createYear(QStringLiteral("Second"));
        ContentView view(fixture.store.get());
        view.selectYear(fixture.year(1));
        // The index is set away from 0 so the reset after the deletion can be seen.
        view.setCurrentIndex(4);
        view.deleteYear(*view.selectedYear());
        QTRY_COMPARE(fixture.store->timelines().size(), 1);
        QTRY_COMPARE(view.selectedYear()->name, QStringLiteral("My Timeline"));
        QCOMPARE(view.currentIndex(), 0);
        QTRY_COMPARE(fixture.store->idOfCurrentlyLoadedCards(), std::optional<QUuid>(fixture.year(0).id));

        // The last year: nothing selected, no cards.
        view.deleteYear(*view.selectedYear());
        QTRY_VERIFY(!view.selectedYear());
        QTRY_VERIFY(fixture.store->selectedTimelineCards().isEmpty());
        QCOMPARE(view.currentIndex(), 0);
    }

    void actionsMenuFollowsTheSelection()
    {
        StoreFixture fixture;
        // An ampersand in the name checks that menu texts escape it as "&&".
        const std::optional<FileTimeline> year = fixture.createYear(QStringLiteral("A&B"));
        ContentView view(fixture.store.get());
        view.resize(500, 700);
        view.selectYear(*year);
        QMenu *menu = namedChild<QToolButton>(view.topBar(), "actionsButton")->menu();
        // The menu fills itself on aboutToShow, so emitting the signal builds its actions without
        // opening a popup.
        emit menu->aboutToShow();
        QCOMPARE(
            actionTexts(menu),
            (QStringList{"Add New Year", "---", "Rename Year \"A&&B\"", "Delete Year \"A&&B\"", "---", "Settings"}));

        // No year selected: a disabled bare Delete Year and no Rename.
        ContentView empty(fixture.store.get());
        empty.resize(500, 700);
        menu = namedChild<QToolButton>(empty.topBar(), "actionsButton")->menu();
        emit menu->aboutToShow();
        QCOMPARE(actionTexts(menu), (QStringList{"Add New Year", "Delete Year (off)", "---", "Settings"}));
        QVERIFY(namedChild<QLabel>(empty.topBar(), "noYearLabel")->isVisibleTo(empty.topBar()));
        QCOMPARE(namedChild<QLabel>(empty.topBar(), "noYearLabel")->text(), QStringLiteral("No Years"));
        QVERIFY(!empty.topBar()->yearPicker()->isVisibleTo(empty.topBar()));

        // Delete Year deletes at once, without asking.
        DialogsScope scope;
        menu = namedChild<QToolButton>(view.topBar(), "actionsButton")->menu();
        emit menu->aboutToShow();
        actionNamed(menu, QStringLiteral("Delete Year \"A&&B\""))->trigger();
        QTRY_COMPARE(fixture.store->timelines().size(), 1);
        QVERIFY(scope.dialogs.prompts.isEmpty());
    }

    // Rename Year of the actions menu: in place on the tab when wide, a prompt when narrow.
    void renameFromTheMenuDependsOnTheLayout()
    {
        DialogsScope scope;
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        view.resize(800, 700);
        view.show();
        QTRY_VERIFY(view.selectedYear());
        const FileTimeline year = *view.selectedYear();

        // At width 800 the rename happens in place on the year's tab, prefilled with the current
        // name, and no prompt is opened.
        view.requestRenameYear(year);
        FileTimelineTabView *tab = view.topBar()->tabStrip()->tab(year.id);
        QVERIFY(tab->isEditing());
        QCOMPARE(tab->draftName(), QStringLiteral("My Timeline"));
        QVERIFY(scope.dialogs.prompts.isEmpty());
        // The edit is cancelled so that the narrow-layout rename below starts from a clean tab.
        tab->cancelEditing();

        view.resize(600, 700);
        // The padded answer is trimmed before renaming, to "Holidays".
        scope.dialogs.textAnswers.enqueue(QStringLiteral("  Holidays "));
        PlenwickTest::LogCapture log;
        view.requestRenameYear(year);
        QCOMPARE(scope.dialogs.prompts.size(), 1);
        QCOMPARE(scope.dialogs.prompts[0].initialText, QStringLiteral("My Timeline"));
        QCOMPARE(scope.dialogs.prompts[0].title, QStringLiteral("Rename Year"));
        QTRY_COMPARE(view.selectedYear()->name, QStringLiteral("Holidays"));
        QVERIFY(log.hasLine(QStringLiteral("Attempting to rename year ID: %1 to 'Holidays'")
                                .arg(year.id.toString(QUuid::WithoutBraces).toUpper())));
        // The pending rename target is cleared once the rename is done.
        QVERIFY(!view.timelineToRename());

        // The same name, or a blank one, renames nothing.
        scope.dialogs.textAnswers.enqueue(QStringLiteral("Holidays"));
        scope.dialogs.textAnswers.enqueue(QStringLiteral("   "));
        view.requestRenameYear(*view.selectedYear());
        view.requestRenameYear(*view.selectedYear());
        QCOMPARE(log.count(QStringLiteral("Attempting to rename")), 1);
    }

    void narrowAndWideLayoutsSwitchAt700()
    {
        StoreFixture fixture;
        fixture.createYear(QStringLiteral("Trip & Co"));
        ContentView view(fixture.store.get());
        view.resize(800, 700);
        view.show();
        view.selectYear(fixture.year(0));
        TopBarView *bar = view.topBar();

        // Width 699 is narrow: the year picker menu replaces the tab strip.
        view.resize(699, 700);
        QVERIFY(view.isMobileWidth());
        QVERIFY(bar->yearPicker()->isVisibleTo(bar));
        QVERIFY(!bar->tabStrip()->isVisibleTo(bar));
        // The accessible name holds the raw name, while the menu text holds the escaped "&&" form.
        QCOMPARE(bar->yearPicker()->accessibleName(), QStringLiteral("My Timeline"));
        QMenu *picker = bar->yearPickerMenu();
        emit picker->aboutToShow();
        QCOMPARE(actionTexts(picker), (QStringList{"My Timeline", "Trip && Co"}));
        actionNamed(picker, QStringLiteral("Trip && Co"))->trigger();
        QCOMPARE(view.selectedYear()->name, QStringLiteral("Trip & Co"));
        QCOMPARE(bar->yearPicker()->accessibleName(), QStringLiteral("Trip & Co"));

        // Width 700 is already wide, so the switch lies between 699 and 700.
        view.resize(700, 700);
        QVERIFY(!view.isMobileWidth());
        QVERIFY(bar->tabStrip()->isVisibleTo(bar));
        QVERIFY(!bar->yearPicker()->isVisibleTo(bar));
        QCOMPARE(madeTabs(*bar->tabStrip()).size(), 2);
        // The second tab is active because "Trip & Co" was picked from the narrow menu.
        QVERIFY(madeTabs(*bar->tabStrip()).at(1)->isActive());
    }

    void settingsOpenOnTheTabLastShown()
    {
        StoreFixture fixture;
        fixture.createYear(QStringLiteral("Other"));
        ContentWindow shown(fixture.store.get());
        ContentView *view = shown.view;
        QTRY_VERIFY(view->selectedYear());

        view->handleOpenSettings();
        QVERIFY(view->showingSettings());
        SettingsView *settings = openSettings(view);
        QCOMPARE(settings->selectedTab(), SettingsTab::General);
        // A second open while settings are showing keeps the same SettingsView.
        view->handleOpenSettings(); // already open: nothing changes
        QCOMPARE(openSettings(view), settings);
        // Choosing a tab in the list is remembered by the view, and the next opening at 871 starts
        // there.
        settings->tabList()->setCurrentItem(tabItem(settings, SettingsTab::About));
        QCOMPARE(view->settingsSelectedTab(), SettingsTab::About);
        namedChild<QPushButton>(settings, "doneButton")->click();
        QTRY_VERIFY(!view->showingSettings());

        view->openSettingsFromMenu();
        QCOMPARE(openSettings(view)->selectedTab(), SettingsTab::About);
        namedChild<QPushButton>(openSettings(view), "doneButton")->click();
        QTRY_VERIFY(!view->showingSettings());

        // Share Year on an inactive tab selects its year and opens Sharing & Sync.
        const FileTimeline other = fixture.year(1);
        // Sharing a year that is not selected first selects it, resets the index, then opens
        // Settings on Sync with that year as the share target.
        view->shareYear(other);
        QCOMPARE(view->selectedYear()->id, other.id);
        QCOMPARE(view->currentIndex(), 0);
        QCOMPARE(view->timelineToShare()->id, other.id);
        QCOMPARE(openSettings(view)->selectedTab(), SettingsTab::Sync);
        QCOMPARE(openSettings(view)->timelineToShare()->id, other.id);
        // Done clears the share target.
        namedChild<QPushButton>(openSettings(view), "doneButton")->click();
        QVERIFY(!view->timelineToShare());
        QTRY_VERIFY(!view->showingSettings());

        view->openSharingSettings();
        QCOMPARE(openSettings(view)->selectedTab(), SettingsTab::Sync);
        openSettings(view)->close();
    }

    void newCardSheetWithoutAYearShowsTheError()
    {
        StoreFixture fixture;
        // The store's only year is deleted, so the sheet has no year to add to and shows its small
        // error page.
        QVERIFY(fixture.deleteYear(fixture.year(0)));
        ContentWindow shown(fixture.store.get());
        ContentView *view = shown.view;
        QVERIFY(!view->selectedYear());
        view->showNewCardSheet();
        QVERIFY(view->showingNewCardSheet());
        QCOMPARE(view->newCardSheet()->size(), QSize(300, 200));
        QLabel *text = view->newCardSheet()->findChild<QLabel *>();
        QCOMPARE(text->text(), QStringLiteral("Error: No year selected to add a card to."));
        view->newCardSheet()->close();
    }

    void savingNoticeFollowsTheStore()
    {
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        view.resize(800, 700);
        view.show();
        QTRY_VERIFY(view.selectedYear());
        QTRY_VERIFY(!fixture.store->showingSavingIndicator()); // down after the launch's own writes
        // Each time the store's indicator changes, the notice already follows it.
        QList<bool> indicator;
        QList<bool> notice;
        QList<bool> visible;
        // The view connected to this signal when it was made, and Qt calls slots in connection
        // order. The recorded notice state therefore shows whether the view had already reacted to
        // the change.
        connect(fixture.store.get(), &FileSystemDataManager::showingSavingIndicatorChanged, &view, [&] {
            indicator.append(fixture.store->showingSavingIndicator());
            notice.append(view.savingToast()->isShowing());
            visible.append(view.savingToast()->isVisible());
        });
        // Saving a new card raises the store's indicator and lowers it soon after.
        fixture.addCards(*view.selectedYear(), 1);
        // The store raised its indicator for the save and lowers it shortly after.
        QTRY_COMPARE(indicator, (QList<bool>{true, false}));
        QCOMPARE(notice, indicator);
        // The notice was on screen while the indicator was up, and it hides after it drops.
        QCOMPARE(visible.constFirst(), true);
        QTRY_VERIFY(!view.savingToast()->isVisible());
        QCOMPARE(view.savingToast()->text(), QStringLiteral("Saving..."));
    }

    void languageSwitchesEveryVisibleText()
    {
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        view.resize(800, 700);
        view.show();
        QTRY_VERIFY(view.selectedYear());
        // The page of a year without cards, shown before the language changes.
        QWidget window;
        auto *states = new ContentStateView(&window);
        states->setState(ContentStateView::State::EmptyCards);
        window.show();
        QPushButton *addFirst = namedChild<QPushButton>(states, "addFirstCardButton");
        LocalizationManager *texts = LocalizationManager::shared();
        texts->setLanguage(SupportedLanguage::Danish);
        QMenu *menu = namedChild<QToolButton>(view.topBar(), "actionsButton")->menu();
        // The actions menu rebuilds its texts on aboutToShow, so they come out in the new
        // language.
        emit menu->aboutToShow();
        QCOMPARE(menu->actions().constFirst()->text(), texts->localizedString(TranslationKey::addNewYear));
        // The literal confirms that the key really resolves to Danish text and not to the English
        // one.
        QCOMPARE(menu->actions().constFirst()->text(), QStringLiteral("Tilføj Nyt År"));
        QCOMPARE(view.savingToast()->text(), texts->localizedString(TranslationKey::saving));
        QCOMPARE(addFirst->text(), texts->localizedString(TranslationKey::addFirstCard));
        // Switching back updates the same button again.
        texts->setLanguage(SupportedLanguage::English);
        QCOMPARE(addFirst->text(), QStringLiteral("Add First Card"));
    }
};

// QTEST_MAIN creates the application and runs each private slot in turn, with init before every
// test. The moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(ContentViewTest)
#include "tst_content_view.moc"
