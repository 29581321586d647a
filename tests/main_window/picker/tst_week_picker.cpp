#include "CardFaceStyle.h"
#include "CardSaveCoordinator.h"
#include "CardsTestSupport.h"
#include "NamedChild.h"
#include "NewWeekPickerView.h"
#include "TestSupport.h"
#include "WeekHoverLabel.h"
#include "WeekTile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace std::chrono_literals;

using namespace CardsTest;

namespace {

struct Picker
{
    Picker(int year, const QByteArray &locale, const QDateTime &today)
        : s(year, locale, today), view(std::make_unique<NewWeekPickerView>(s.year, s.store.get()))
    {
    }
    Store s;
    std::unique_ptr<NewWeekPickerView> view;

    // The picker's controls, as it names them.
    QPushButton *exportButton() const { return PlenwickTest::namedChild<QPushButton>(view.get(), "exportButton"); }
    QProgressBar *exportProgress() const { return PlenwickTest::namedChild<QProgressBar>(view.get(), "exportProgress"); }
    QToolButton *yearMenuButton() const { return PlenwickTest::namedChild<QToolButton>(view.get(), "yearMenuButton"); }
    WeekHoverLabel *hoverLabel() const { return PlenwickTest::namedChild<WeekHoverLabel>(view.get(), "hoverLabel"); }
    QLabel *footerText() const { return PlenwickTest::namedChild<QLabel>(view.get(), "footerText"); }
};

// Fills the weeks of the year with cards dated on their Mondays.
void fillWeeks(Picker &p, int from, int to)
{
    for (int week = from; week <= to; ++week)
        p.s.save(card(*p.s.weekCalendar->date(p.s.year.year, week, 2, 9)));
}

} // namespace

class WeekPickerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    void futureAndFilledWeeks();
    void everyTappedWeekBecomesFilled_data();
    void everyTappedWeekBecomesFilled();
    void lateDecemberBlocksNothing_data();
    void lateDecemberBlocksNothing();
    void creatingReportsTheCardAndCloses();
    void yearMenuAndYearChange();
    void exportNeedsExactlyFiftyTwoWeeks();
    void hoverShowsTheWeeksDates();
    void aSundayCardShowsOneWeekEverywhere_data();
    void aSundayCardShowsOneWeekEverywhere();
    void enabledExportButtonStandsOutFromTheSheet();
    void anUnreadableWeekSaysWhyNoCardIsMade();
};

void WeekPickerTest::futureAndFilledWeeks()
{
    // Today: Wednesday 18 June 2025, week 25.
    Picker current(2025, "en_US", utc(2025, 6, 18));
    current.s.save(card(utc(2025, 3, 4)));   // week 10
    current.s.save(card(utc(2024, 12, 30))); // week 1 of 2025, dated in December
    current.s.save(card(utc(2026, 1, 2)));   // week 1 of 2026: not this year's
    QCOMPARE(current.view->currentSystemYear(), 2025);
    QCOMPARE(current.view->currentSystemWeek(), 25);
    QCOMPARE(current.view->filledWeeks(), QSet<int>({1, 10}));
    QVERIFY(current.view->tile(1)->isFilled() && !current.view->tile(1)->isTappable());
    QVERIFY(current.view->tile(10)->isFilled());
    QVERIFY(current.view->tile(25)->isTappable());
    QVERIFY(current.view->tile(26)->isFuture() && !current.view->tile(26)->isTappable());

    // A filled or future tile does nothing when clicked; a free one creates its card.
    QSignalSpy created(current.view.get(), &NewWeekPickerView::cardCreated);
    current.view->show();
    QTest::mouseClick(current.view->tile(10), Qt::LeftButton);
    QTest::mouseClick(current.view->tile(30), Qt::LeftButton);
    QCOMPARE(created.count(), 0);
    QTest::mouseClick(current.view->tile(11), Qt::LeftButton);
    QTRY_COMPARE(created.count(), 1);
    QVERIFY(current.view->tile(11)->isFilled());
    // The store saves in order: a card asked for by the earlier clicks would have come first.
    current.s.store->waitForPendingWrites();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(created.count(), 1);
    QCOMPARE(current.view->filledWeeks(), QSet<int>({1, 10, 11}));

    Picker future(2026, "en_US", utc(2025, 6, 18));
    Picker past(2024, "en_US", utc(2025, 6, 18));
    for (int week = 1; week <= 52; ++week) {
        QVERIFY(future.view->tile(week)->isFuture());
        QVERIFY(past.view->tile(week)->isTappable());
    }
}

void WeekPickerTest::everyTappedWeekBecomesFilled_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::newRow("weeks from Sunday, first week holds 1 January") << QByteArray("en_US");
    QTest::newRow("weeks from Monday, first week holds a Thursday") << QByteArray("da_DK");
}

void WeekPickerTest::everyTappedWeekBecomesFilled()
{
    QFETCH(QByteArray, locale);
    Picker p(2025, locale, utc(2026, 6, 18));
    QSignalSpy created(p.view.get(), &NewWeekPickerView::cardCreated);
    for (int week = 1; week <= 52; ++week) {
        QVERIFY2(p.view->tile(week)->isTappable(), qPrintable(QString::number(week)));
        p.view->createCardForWeek(week);
        QTRY_COMPARE(created.count(), week);
        const CardFileContent card = created.last().at(0).value<CardFileContent>();
        const WeekCalendar::Components c = p.s.weekCalendar->components(card.timestamp);
        QCOMPARE(c.yearForWeekOfYear, 2025);
        QCOMPARE(c.weekOfYear, week);
        QCOMPARE(c.weekday, 2); // its Monday
        QVERIFY(p.view->tile(week)->isFilled());
    }
    // A second tap on a filled week cannot make a second card.
    QVERIFY(!p.view->tile(1)->isTappable());
    QVERIFY(p.view->isYearComplete());
    QVERIFY(p.exportButton()->isEnabled());
    QCOMPARE(p.s.cardFiles().size(), 52);
}

void WeekPickerTest::lateDecemberBlocksNothing_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::newRow("en_US") << QByteArray("en_US");
    QTest::newRow("da_DK") << QByteArray("da_DK");
}

void WeekPickerTest::lateDecemberBlocksNothing()
{
    QFETCH(QByteArray, locale);
    // Tuesday 30 December 2025 lies in week 1 of 2026.
    Picker closing(2025, locale, utc(2025, 12, 30));
    QCOMPARE(closing.view->currentSystemYear(), 2026);
    QCOMPARE(closing.view->currentSystemWeek(), 1);
    for (int week = 1; week <= 52; ++week)
        QVERIFY2(closing.view->tile(week)->isTappable(), qPrintable(QString::number(week)));
    QCOMPARE(closing.view->menuYears().constFirst(), 2026);

    Picker opening(2026, locale, utc(2025, 12, 30));
    QVERIFY(opening.view->tile(1)->isTappable());
    QVERIFY(opening.view->tile(2)->isFuture());
}

void WeekPickerTest::creatingReportsTheCardAndCloses()
{
    Picker p(2025, "en_US", utc(2025, 6, 18));
    QSignalSpy created(p.view.get(), &NewWeekPickerView::cardCreated);
    QSignalSpy dismissed(p.view.get(), &NewWeekPickerView::dismissRequested);
    p.view->createCardForWeek(3);
    QTRY_COMPARE(dismissed.count(), 1);
    QCOMPARE(created.count(), 1);
    QCOMPARE(created.at(0).at(0).value<CardFileContent>().timestamp.date(), QDate(2025, 1, 13));

    // A save that fails says so, still closes the sheet, and reports no card.
    ScriptedDialogs dialogs;
    QVERIFY(QDir(p.s.year.path).removeRecursively());
    p.view->createCardForWeek(4);
    QTRY_COMPARE(dismissed.count(), 2);
    QCOMPARE(created.count(), 1);
    QCOMPARE(dialogs.calls, QStringList({"alert Card Not Added"}));
    QCOMPARE(dialogs.alertMessages, QStringList({"The card for week 4 could not be saved. Nothing was changed."}));
}

void WeekPickerTest::yearMenuAndYearChange()
{
    Picker p(2025, "en_US", utc(2026, 3, 4));
    const QList<int> years = p.view->menuYears();
    QCOMPARE(years.size(), 57);
    QCOMPARE(years.constFirst(), 2026);
    QCOMPARE(years.constLast(), 1970);
    QCOMPARE(p.yearMenuButton()->text(), QString("Year 2025"));
    QCOMPARE(p.yearMenuButton()->menu()->actions().size(), 57);

    // Notes still waiting for their save move with their card.
    CardSaveCoordinator::forStore(p.s.store.get())->setNotesSaveDelay(60s);
    const auto saved = p.s.save(card(utc(2025, 3, 5, 10, 0)));
    CardSaveCoordinator::forStore(p.s.store.get())->notesChanged(*saved, p.s.year, "typed before the change");

    PlenwickTest::LogCapture log;
    QSignalSpy changed(p.view.get(), &NewWeekPickerView::timelineYearChanged);
    p.view->changeTimelineYear(2024);
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).value<FileTimeline>().year, 2024);
    QVERIFY(log.hasLine("Timeline year changed to 2024. Picker view updated."));
    QCOMPARE(p.yearMenuButton()->text(), QString("Year 2024"));
    QCOMPARE(p.view->timeline().year, 2024);
    // The shown cards are read again after the change is reported: until then
    // they still hold the card as it was.
    const auto shownYear = [&p] {
        const QList<CardFileContent> shown = p.s.store->selectedTimelineCards();
        return shown.size() == 1 ? p.s.weekCalendar->yearForWeekOfYear(shown.constFirst().timestamp) : 0;
    };
    QTRY_COMPARE(shownYear(), 2024);
    const CardFileContent moved = p.s.store->selectedTimelineCards().constFirst();
    QCOMPARE(moved.notes, std::optional<QString>("typed before the change"));

    // The year it already has is asked for too.
    p.view->changeTimelineYear(2024);
    QTRY_COMPARE(changed.count(), 2);

    // A year the store does not know: the failure line, nothing reported.
    FileTimeline unknown = p.s.year;
    unknown.id = QUuid::createUuid();
    NewWeekPickerView stray(unknown, p.s.store.get());
    QSignalSpy strayChanged(&stray, &NewWeekPickerView::timelineYearChanged);
    stray.changeTimelineYear(2020);
    QTRY_VERIFY(log.hasLine("Failed to change timeline year in FSDM or operation was partial.", QtWarningMsg));
    QCOMPARE(strayChanged.count(), 0);
}

void WeekPickerTest::exportNeedsExactlyFiftyTwoWeeks()
{
    Picker p(2025, "en_US", utc(2026, 6, 18));
    fillWeeks(p, 1, 51);
    QVERIFY(!p.view->isYearComplete());
    QVERIFY(!p.exportButton()->isEnabled());
    QCOMPARE(p.footerText()->text(), QString("Fill out all 52 weeks to export your year as a deck of cards"));

    fillWeeks(p, 52, 52);
    QVERIFY(p.view->isYearComplete());
    QVERIFY(p.exportButton()->isEnabled());
    QVERIFY(p.footerText()->text().startsWith("Congratulations!"));

    ScriptedDialogs dialogs;
    PlenwickTest::LogCapture log;
    QSignalSpy dismissed(p.view.get(), &NewWeekPickerView::dismissRequested);
    p.view->exportYearWithSavePanel(); // cancelled
    QCOMPARE(dialogs.calls, QStringList({"save Travels_2025.zip .zip"}));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(dismissed.count(), 0);

    // The archive is built on a worker: the sheet shows its progress meanwhile,
    // and offers no second export until it is written.
    auto out = PlenwickTest::makeTempDir();
    QSignalSpy finished(p.view.get(), &NewWeekPickerView::exportFinished);
    QSignalSpy progress(p.exportProgress(), &QProgressBar::valueChanged);
    dialogs.saveAnswers.enqueue(out->path() + "/Travels_2025.zip");
    p.view->exportYearWithSavePanel();
    QVERIFY(p.view->isExporting());
    QVERIFY(!p.exportButton()->isEnabled());
    QCOMPARE(p.exportButton()->text(), QString("Exporting Year..."));
    QVERIFY(!p.exportProgress()->isHidden());
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.constFirst().constFirst().toBool(), true);
    QVERIFY(log.hasLine("Year 2025 exported as zip to: " + out->path() + "/Travels_2025.zip"));
    QVERIFY(QFile(out->path() + "/Travels_2025.zip").size() > 0);
    QTRY_COMPARE(dismissed.count(), 1);
    QVERIFY(!progress.isEmpty());
    QVERIFY(std::any_of(progress.cbegin(), progress.cend(), [](const QList<QVariant> &value) {
        return value.constFirst().toInt() > 0 && value.constFirst().toInt() < NewWeekPickerView::exportProgressSteps;
    }));
    QVERIFY(std::any_of(progress.cbegin(), progress.cend(), [](const QList<QVariant> &value) {
        return value.constFirst().toInt() == NewWeekPickerView::exportProgressSteps;
    }));
    QVERIFY(p.exportProgress()->isHidden());
    QVERIFY(p.exportButton()->isEnabled());
    QCOMPARE(dialogs.calls.size(), 2); // no alert

    // A failed export says so and leaves the sheet open.
    dialogs.saveAnswers.enqueue(out->path() + "/missing/Travels_2025.zip");
    p.view->exportYearWithSavePanel();
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.at(1).constFirst().toBool(), false);
    QCOMPARE(dialogs.calls.last(), QString("alert Export Year"));
    QVERIFY(dialogs.alertMessages.constFirst().startsWith("The year could not be exported."));
    QCOMPARE(dismissed.count(), 1);

    // 53 filled weeks (a year with a week 53) is not the deck of 52.
    Picker long_(2026, "da_DK", utc(2027, 6, 18));
    fillWeeks(long_, 1, 53);
    QCOMPARE(long_.view->filledWeeks().size(), 53);
    QVERIFY(!long_.view->isYearComplete());
    QVERIFY(!long_.exportButton()->isEnabled());
}

void WeekPickerTest::hoverShowsTheWeeksDates()
{
    Picker p(2025, "en_US", utc(2025, 6, 18));
    p.view->show();
    p.view->handleWeekHover(true, 2);
    QVERIFY(p.hoverLabel()->isVisible());
    QCOMPARE(p.hoverLabel()->month(), QString("January"));
    QCOMPARE(p.hoverLabel()->range(), QString("5 Jan \u2013 11 Jan")); // Sunday to Saturday
    p.view->handleWeekHover(true, 40);                                       // a future week still shows its dates
    QCOMPARE(p.hoverLabel()->range(), QString("28 Sep \u2013 4 Oct"));
    p.view->handleWeekHover(false, 40);
    QVERIFY(!p.hoverLabel()->isVisible());
}

void WeekPickerTest::aSundayCardShowsOneWeekEverywhere_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<int>("week");
    QTest::addColumn<QString>("range");
    QTest::newRow("weeks from Sunday") << QByteArray("en_US") << 52 << "20 Dec \u2013 26 Dec";
    QTest::newRow("weeks from Monday") << QByteArray("da_DK") << 51 << "14 Dec \u2013 20 Dec";
}

// A card made on Sunday 20 December 2026: its week number, the week the picker
// marks as filled, the picker's dates for that week and the card's own header
// all name the same seven days, and the week next to it shares none of them.
void WeekPickerTest::aSundayCardShowsOneWeekEverywhere()
{
    QFETCH(QByteArray, locale);
    QFETCH(int, week);
    QFETCH(QString, range);

    Picker p(2026, locale, utc(2027, 2, 1));
    const QDateTime sunday = utc(2026, 12, 20, 18, 0);
    QVERIFY(p.s.save(card(sunday)));
    QCOMPARE(p.s.weekCalendar->weekOfYear(sunday), week);
    QCOMPARE(p.view->filledWeeks(), QSet<int>({week}));

    p.view->show();
    p.view->handleWeekHover(true, week);
    QCOMPARE(p.hoverLabel()->range(), range);
    const QString header = CardFaceStyle::weekDateRangeText(sunday, *p.s.weekCalendar);
    QCOMPARE(header, QString(range).replace(QStringLiteral(" \u2013 "), QStringLiteral(" - ")) + " 2026");

    const int free = week == 52 ? 51 : 52;
    QVERIFY(p.view->tile(free)->isTappable());
    p.view->handleWeekHover(true, free);
    const QStringList freeDays = p.hoverLabel()->range().split(QStringLiteral(" \u2013 "));
    QVERIFY(!range.contains(freeDays.at(0)) && !range.contains(freeDays.at(1)));
}

// The enabled Export Year is a button on the white sheet, not white on white.
void WeekPickerTest::enabledExportButtonStandsOutFromTheSheet()
{
    Picker p(2025, "en_US", utc(2026, 6, 18));
    fillWeeks(p, 1, 52);
    QVERIFY(p.exportButton()->isEnabled());
    p.view->show();
    QVERIFY(QTest::qWaitForWindowExposed(p.view.get()));
    const QImage sheet = p.view->grab().toImage();
    const QRect button = p.exportButton()->geometry();
    const QColor background = sheet.pixelColor(4, 4);
    // A point of the button's face away from its text, and the difference in
    // lightness from the sheet.
    const QColor face = sheet.pixelColor(button.left() + 6, button.center().y());
    QVERIFY2(std::abs(face.lightness() - background.lightness()) > 60,
             qPrintable(QString("%1 on %2").arg(face.name(), background.name())));
}

// A week that looks free but whose file cannot be read as a card: the user is
// told why no card was made, and the file is left as it is.
void WeekPickerTest::anUnreadableWeekSaysWhyNoCardIsMade()
{
    Picker p(2025, "en_US", utc(2026, 6, 18));
    const QDateTime monday = *p.view->dateForWeek(11, 2025);
    const QString file = p.s.year.path + "/" + p.s.store->cardFileName(monday);
    writeFile(file, "{ not a card");
    p.s.reload();
    QVERIFY(p.view->tile(11)->isTappable());

    ScriptedDialogs dialogs;
    QSignalSpy created(p.view.get(), &NewWeekPickerView::cardCreated);
    p.view->createCardForWeek(11);
    QTRY_COMPARE(dialogs.calls, QStringList({"alert Card Not Added"}));
    QCOMPARE(dialogs.alertMessages.constFirst(),
             QString("Week 11 already has a card file that cannot be read, so no new card was made. Nothing was "
                     "changed."));
    QCOMPARE(created.count(), 0);
    QFile kept(file);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("{ not a card"));
}

QTEST_MAIN(WeekPickerTest)
#include "tst_week_picker.moc"
