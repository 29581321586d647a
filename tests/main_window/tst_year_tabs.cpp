// The year tabs: selecting, renaming in place, the shared caption, and
// reordering years by dragging one tab onto another.

#include "ContentSceneView.h"
#include "ContentView.h"
#include "ElidedName.h"
#include "FileTimelineTabView.h"
#include "FirstFrame.h"
#include "Log.h"
#include "TestSupport.h"
#include "TimelineDropDelegateImplementation.h"
#include "TopBarView.h"
#include "WindowTestSupport.h"
#include "YearPickerButton.h"
#include "YearTabStrip.h"

#include <QAccessible>
#include <QApplication>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <algorithm>

using namespace WindowTest;

namespace {

FileTimeline makeYear(const QString &name)
{
    FileTimeline year;
    year.id = QUuid::createUuid();
    year.name = name;
    return year;
}

// "Year 0", "Year 1", ...
QList<FileTimeline> numberedYears(int count)
{
    QList<FileTimeline> years;
    for (int i = 0; i < count; ++i)
        years.append(makeYear(QStringLiteral("Year %1").arg(i)));
    return years;
}

// A tab with recorded actions.
struct TabFixture
{
    explicit TabFixture(bool active, const QString &name = QStringLiteral("Trip")) : tab(makeYear(name), active)
    {
        QObject::connect(&tab, &FileTimelineTabView::selectRequested, [this] { ++selects; });
        QObject::connect(&tab, &FileTimelineTabView::shareRequested, [this] { ++shares; });
        QObject::connect(&tab, &FileTimelineTabView::renameRequested,
                         [this](const FileTimeline &, const QString &newName) { renames.append(newName); });
        tab.resize(tab.sizeHint());
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
    }

    QPoint capsuleCentre() const { return tab.capsuleRect().center(); }

    FileTimelineTabView tab;
    int selects = 0;
    int shares = 0;
    QStringList renames;
};

QAction *menuAction(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

} // namespace

class YearTabsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        PlenwickTest::pinEnvironment();
        useTestLocalization();
        QApplication::setDoubleClickInterval(80);
    }

    void clicksAreDecidedByTheStateAtTheFirstPress()
    {
        {
            // A click selects at once, without waiting to see whether a double click follows.
            TabFixture inactive(false);
            QTest::mouseClick(&inactive.tab, Qt::LeftButton, {}, inactive.capsuleCentre());
            QCOMPARE(inactive.selects, 1);
        }
        {
            // A double click on an inactive tab selects it by its first click and
            // starts no edit. The events come as the toolkit sends them: press,
            // release, then the second press and the double click.
            TabFixture inactive(false);
            // The window makes a selected tab active (the fixture counts the selection).
            QObject::connect(&inactive.tab, &FileTimelineTabView::selectRequested,
                             [&inactive] { inactive.tab.setActive(true); });
            const QPoint at = inactive.capsuleCentre();
            auto send = [&](QEvent::Type type, ulong time) {
                const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
                QMouseEvent event(type, at, inactive.tab.mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
                event.setTimestamp(time);
                QApplication::sendEvent(&inactive.tab, &event);
            };
            send(QEvent::MouseButtonPress, 10000);
            send(QEvent::MouseButtonRelease, 10010);
            QCOMPARE(inactive.selects, 1);
            QVERIFY(inactive.tab.isActive());
            send(QEvent::MouseButtonPress, 10040);
            send(QEvent::MouseButtonDblClick, 10040);
            send(QEvent::MouseButtonRelease, 10050);
            QCOMPARE(inactive.selects, 1);
            QVERIFY(!inactive.tab.isEditing());
            // A later double click on the tab, now active, edits it.
            send(QEvent::MouseButtonPress, 20000);
            send(QEvent::MouseButtonRelease, 20010);
            send(QEvent::MouseButtonPress, 20040);
            send(QEvent::MouseButtonDblClick, 20040);
            QVERIFY(inactive.tab.isEditing());
        }
        {
            TabFixture active(true);
            QTest::mouseClick(&active.tab, Qt::LeftButton, {}, active.capsuleCentre());
            QCoreApplication::processEvents();
            QCOMPARE(active.selects, 0);
            QTest::mouseDClick(&active.tab, Qt::LeftButton, {}, active.capsuleCentre());
            QVERIFY(active.tab.isEditing());
            QCOMPARE(active.tab.draftName(), QStringLiteral("Trip"));
            QVERIFY(namedChild<QLineEdit>(&active.tab, "renameField")->isVisible());
        }
    }

    // With many years only the tabs near the view are made; the others are
    // made as they are scrolled to, in their places, and a tab being renamed is
    // kept however far it is scrolled away.
    void onlyTheTabsNearTheViewAreMade()
    {
        YearTabStrip strip;
        const QList<FileTimeline> years = numberedYears(500);
        QVERIFY(showStrip(strip, years));
        QVERIFY2(madeTabs(strip).size() < 60, qPrintable(QString::number(madeTabs(strip).size())));
        FileTimelineTabView *first = strip.tab(years[0].id);
        QVERIFY(first->isActive());
        first->beginEditingIfActive();

        strip.horizontalScrollBar()->setValue(strip.horizontalScrollBar()->maximum());
        QVERIFY2(madeTabs(strip).size() < 60, qPrintable(QString::number(madeTabs(strip).size())));
        QCOMPARE(strip.tab(years[0].id), first);
        QVERIFY(first->isEditing());
        FileTimelineTabView *last = strip.tab(years.last().id);
        FileTimelineTabView *before = strip.tab(years[498].id);
        QVERIFY(last->isVisible() && !last->isActive());
        QCOMPARE(before->geometry().right() + 1 + YearTabStrip::tabSpacing, last->geometry().left());
        const QRect shown(last->mapTo(strip.viewport(), QPoint(0, 0)), last->size());
        QVERIFY(strip.viewport()->rect().contains(shown));
        QCOMPARE(last->timeline().name, QStringLiteral("Year 499"));
    }

    // Before the window's first frame, names far beyond the view may wait to be
    // measured; once the frame is shown, or as soon as a tab out there is asked
    // for, every tab lies where a strip that measured them all at once puts it.
    void farTabsEndWhereAllMeasuredTabsDo()
    {
        // Short names first, long ones after: a width guessed from the first
        // ones is wrong for the rest.
        QList<FileTimeline> years;
        for (int i = 0; i < 300; ++i)
            years.append(makeYear(i < 60 ? QStringLiteral("Y%1").arg(i)
                                         : QStringLiteral("A much longer name of a year, %1").arg(i)));
        YearTabStrip measured;
        QVERIFY(showStrip(measured, years));
        const int rowWidth = measured.widget()->width();
        const QRect lastTab = measured.tab(years.last().id)->geometry();

        for (const bool askForTheLastTab : {false, true}) {
            FirstFrame::expect();
            const auto frameShown = qScopeGuard([] { FirstFrame::shown(); });
            YearTabStrip strip;
            QVERIFY(showStrip(strip, years));
            QVERIFY(madeTabs(strip).size() < 60);
            QVERIFY(strip.widget()->width() < rowWidth);
            if (askForTheLastTab) {
                QCOMPARE(strip.tab(years.last().id)->geometry(), lastTab);
                QCOMPARE(strip.widget()->width(), rowWidth);
            } else {
                FirstFrame::shown();
                QTRY_COMPARE(strip.widget()->width(), rowWidth);
                QCOMPARE(strip.tab(years.last().id)->geometry(), lastTab);
            }
        }
    }

    // A tab made when it is scrolled to passes its signals on through the strip
    // like the first ones, each with the tab's year as it is at the time.
    void tabsMadeLaterReachTheStripsSignals()
    {
        YearTabStrip strip;
        QList<FileTimeline> years = numberedYears(300);
        QVERIFY(showStrip(strip, years));
        QStringList heard;
        connect(&strip, &YearTabStrip::selectRequested, this,
                [&](const FileTimeline &year) { heard << QStringLiteral("select ") + year.name; });
        connect(&strip, &YearTabStrip::shareRequested, this,
                [&](const FileTimeline &year) { heard << QStringLiteral("share ") + year.name; });
        connect(&strip, &YearTabStrip::renameRequested, this, [&](const FileTimeline &year, const QString &name) {
            heard << QStringLiteral("rename %1 to %2").arg(year.name, name);
        });
        connect(&strip, &YearTabStrip::editingEnded, this, [&] { heard << QStringLiteral("ended"); });

        strip.horizontalScrollBar()->setValue(strip.horizontalScrollBar()->maximum());
        FileTimelineTabView *last = strip.tab(years.last().id);
        last->selectIfInactive();
        years.last().name = QStringLiteral("Last");
        strip.setTimelines(years, years.last().id);
        QCOMPARE(strip.tab(years.last().id), last);
        std::unique_ptr<QMenu> menu(last->createContextMenu(nullptr));
        menuAction(menu.get(), QStringLiteral("Share Year"))->trigger();
        last->beginEditingIfActive();
        namedChild<QLineEdit>(last, "renameField")->setText(QStringLiteral("Final"));
        last->commitRename();
        QCOMPARE(heard, (QStringList{"select Year 299", "share Last", "ended", "rename Last to Final"}));
    }

    void contextMenuRenamesOnlyTheActiveTab()
    {
        TabFixture inactive(false);
        std::unique_ptr<QMenu> menu(inactive.tab.createContextMenu(nullptr));
        QCOMPARE(menu->actions().size(), 3);
        menuAction(menu.get(), QStringLiteral("Rename Year"))->trigger();
        QVERIFY(!inactive.tab.isEditing());
        menuAction(menu.get(), QStringLiteral("Share Year"))->trigger();
        QCOMPARE(inactive.shares, 1);

        TabFixture active(true);
        std::unique_ptr<QMenu> activeMenu(active.tab.createContextMenu(nullptr));
        menuAction(activeMenu.get(), QStringLiteral("Rename Year"))->trigger();
        QVERIFY(active.tab.isEditing());
    }

    void commitRename_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("renames");
        QTest::addColumn<bool>("confirmEnabled");
        QTest::newRow("new name") << "Holidays" << QStringList{"Holidays"} << true;
        QTest::newRow("blanks around are trimmed") << "  Holidays \t" << QStringList{"Holidays"} << true;
        QTest::newRow("blanks only") << "   " << QStringList{} << false;
        QTest::newRow("the same name") << "Trip" << QStringList{} << true;
        QTest::newRow("the same name after trimming") << " Trip " << QStringList{} << true;
    }

    void commitRename()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, renames);
        QFETCH(bool, confirmEnabled);
        TabFixture fixture(true);
        fixture.tab.beginEditingIfActive();
        namedChild<QLineEdit>(&fixture.tab, "renameField")->setText(typed);
        QCOMPARE(namedChild<QToolButton>(&fixture.tab, "confirmButton")->isEnabled(), confirmEnabled);
        QTest::keyClick(namedChild<QLineEdit>(&fixture.tab, "renameField"), Qt::Key_Return);
        QVERIFY(!fixture.tab.isEditing());
        QCOMPARE(fixture.renames, renames);
    }

    void escapeDiscardsTheTypedName()
    {
        TabFixture fixture(true);
        fixture.tab.beginEditingIfActive();
        namedChild<QLineEdit>(&fixture.tab, "renameField")->setText(QStringLiteral("Something else"));
        QTest::keyClick(namedChild<QLineEdit>(&fixture.tab, "renameField"), Qt::Key_Escape);
        QVERIFY(!fixture.tab.isEditing());
        QCOMPARE(fixture.tab.draftName(), QStringLiteral("Trip"));
        QVERIFY(fixture.renames.isEmpty());

        fixture.tab.beginEditingIfActive();
        namedChild<QLineEdit>(&fixture.tab, "renameField")->setText(QStringLiteral("Other"));
        namedChild<QToolButton>(&fixture.tab, "cancelButton")->click();
        QVERIFY(fixture.renames.isEmpty());
        fixture.tab.beginEditingIfActive();
        namedChild<QLineEdit>(&fixture.tab, "renameField")->setText(QStringLiteral("Other"));
        namedChild<QToolButton>(&fixture.tab, "confirmButton")->click();
        QCOMPARE(fixture.renames, QStringList{QStringLiteral("Other")});
    }

    // Tabs are kept per year id: an edit under way survives changes of the list.
    void anEditSurvivesUpdatesOfTheList()
    {
        YearTabStrip strip;
        FileTimeline a = makeYear(QStringLiteral("A"));
        FileTimeline b = makeYear(QStringLiteral("B"));
        strip.setTimelines({a, b}, a.id);
        strip.resize(600, 48);
        strip.show();
        FileTimelineTabView *tabA = strip.tab(a.id);
        tabA->beginEditingIfActive();
        namedChild<QLineEdit>(tabA, "renameField")->setText(QStringLiteral("Half typed"));

        FileTimeline c = makeYear(QStringLiteral("C"));
        b.name = QStringLiteral("B renamed");
        strip.setTimelines({b, c, a}, b.id); // reordered, renamed, added, selection moved
        QCOMPARE(strip.tab(a.id), tabA);
        QVERIFY(tabA->isEditing());
        QCOMPARE(tabA->draftName(), QStringLiteral("Half typed"));
        QCOMPARE(madeTabs(strip), (QList<FileTimelineTabView *>{strip.tab(b.id), strip.tab(c.id), tabA}));
        QCOMPARE(strip.tab(b.id)->timeline().name, QStringLiteral("B renamed"));

        strip.setTimelines({a}, a.id);
        QVERIFY(!strip.tab(b.id));
        QCOMPARE(strip.tab(a.id), tabA);
    }

    // The shared caption: only for a signed-in user, only under the active tab,
    // and a reply that comes after the sign-in state or the year changed is dropped.
    void sharedCaptionDropsLateReplies()
    {
        QList<std::function<void(std::optional<bool>)>> pending;
        int lookups = 0;
        TabFixture fixture(true);
        fixture.tab.setSharedStatusLookup([&](const QUuid &, std::function<void(std::optional<bool>)> reply) {
            ++lookups;
            pending.append(reply);
        });
        fixture.tab.checkSharedStatus();
        QCOMPARE(lookups, 0); // signed out: no lookup
        QCOMPARE(fixture.tab.captionText(), QString());

        fixture.tab.setSignedIn(true);
        QCOMPARE(lookups, 1);
        QVERIFY(fixture.tab.isCheckingSharedStatus());
        pending.takeFirst()(true);
        QVERIFY(fixture.tab.isShared());
        QCOMPARE(fixture.tab.captionText(), QStringLiteral("Shared"));
        fixture.tab.setActive(false);
        QCOMPARE(fixture.tab.captionText(), QString());
        fixture.tab.setActive(true);

        // Signed out while a lookup runs: its reply changes nothing.
        fixture.tab.checkSharedStatus();
        fixture.tab.setSignedIn(false);
        QVERIFY(!fixture.tab.isShared());
        pending.takeFirst()(true);
        QVERIFY(!fixture.tab.isShared());

        // The tab's year changed while a lookup ran.
        fixture.tab.setSignedIn(true);
        FileTimeline other = makeYear(QStringLiteral("Other"));
        fixture.tab.setTimeline(other);
        QCOMPARE(pending.size(), 2);
        pending.takeFirst()(true); // for the old year
        QVERIFY(!fixture.tab.isShared());
        pending.takeFirst()(std::nullopt); // a failed lookup
        QVERIFY(!fixture.tab.isShared());
        QVERIFY(!fixture.tab.isCheckingSharedStatus());
    }

    // The shared state is asked again each time a tab or the narrow year button
    // comes on screen, so narrowing and widening the window never leaves a stale
    // caption; both tell assistive technologies what the caption shows.
    void sharedStateFollowsTheLayoutAndReachesAccessibility()
    {
        bool sharedOnBackend = true;
        int lookups = 0;
        const auto lookup = [&](const QUuid &, std::function<void(std::optional<bool>)> reply) {
            ++lookups;
            reply(sharedOnBackend);
        };
        const FileTimeline year = makeYear(QStringLiteral("Trip"));
        TopBarView bar;
        bar.tabStrip()->setSharedStatusLookup(lookup);
        bar.yearPicker()->setSharedStatusLookup(lookup);
        bar.tabStrip()->setSignedIn(true);
        bar.yearPicker()->setSignedIn(true);
        bar.resize(900, 80);
        bar.setYears({year, makeYear(QStringLiteral("Other"))}, year);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        FileTimelineTabView *tab = bar.tabStrip()->tab(year.id);
        const auto description = [](QWidget *widget) {
            return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Description);
        };
        QTRY_COMPARE(tab->captionText(), QStringLiteral("Shared"));
        QCOMPARE(QAccessible::queryAccessibleInterface(tab)->text(QAccessible::Name), QStringLiteral("Trip"));
        QCOMPARE(description(tab), QStringLiteral("Shared"));
        // Every shared tab says so, also where no caption is drawn.
        QCOMPARE(description(madeTabs(*bar.tabStrip()).at(1)), QStringLiteral("Shared"));

        // The year stops being shared while the window is narrow: the button says
        // so, and the tab, shown again, no longer claims it.
        sharedOnBackend = false;
        bar.resize(450, 80);
        QTRY_VERIFY(bar.yearPicker()->isVisible());
        QTRY_VERIFY(!bar.yearPicker()->isShared());
        QCOMPARE(description(bar.yearPicker()), QString());
        sharedOnBackend = true;
        bar.hide();
        bar.show();
        QTRY_VERIFY(bar.yearPicker()->isShared());
        QCOMPARE(description(bar.yearPicker()), QStringLiteral("Shared"));
        QCOMPARE(QAccessible::queryAccessibleInterface(bar.yearPicker())->text(QAccessible::Name),
                 QStringLiteral("Trip"));

        sharedOnBackend = false;
        const int before = lookups;
        bar.resize(900, 80);
        QTRY_VERIFY(tab->isVisible());
        QVERIFY(lookups >= before + 2); // each tab asked again
        QCOMPARE(tab->captionText(), QString());
        QCOMPARE(description(tab), QString());
    }

    // A name is drawn as it stands: "&" is no mnemonic and "<b>" no markup.
    void namesAreShownAsPlainText()
    {
        // Shown as it stands, the name's ink is as wide as the whole text: an "&"
        // taken for a mnemonic, or markup taken for formatting, would leave
        // characters out and the ink narrower.
        const QString name = QStringLiteral("A&B <b>x</b>");
        TabFixture fixture(true, name);
        QFont font = fixture.tab.font();
        font.setPixelSize(13);
        const int expectedInk = QFontMetrics(font).boundingRect(name).width();
        QVERIFY(QFontMetrics(font).horizontalAdvance(QLatin1Char('&')) > 4);

        const QImage image = fixture.tab.grab().toImage();
        const QRect capsule = fixture.tab.capsuleRect();
        const QColor fill = image.pixelColor(capsule.center().x(), capsule.top() + 2);
        int first = -1;
        int last = -1;
        for (int x = capsule.left(); x <= capsule.right(); ++x) {
            for (int y = capsule.top() + 4; y <= capsule.bottom() - 4; ++y) {
                const QColor pixel = image.pixelColor(x, y);
                if (qAbs(pixel.red() - fill.red()) + qAbs(pixel.green() - fill.green())
                        + qAbs(pixel.blue() - fill.blue())
                    > 90) {
                    if (first < 0)
                        first = x;
                    last = x;
                    break;
                }
            }
        }
        QVERIFY(first >= 0);
        QVERIFY2(qAbs((last - first + 1) - expectedInk) <= 3,
                 qPrintable(QStringLiteral("ink %1, text %2").arg(last - first + 1).arg(expectedInk)));
    }

    void yearDragsAreTakenOnlyFromThisProgram_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("fromTab");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("a tab of this program") << FileTimelineTabView::yearIdMimeType << true << true;
        QTest::newRow("our type from another program") << FileTimelineTabView::yearIdMimeType << false << false;
        QTest::newRow("plain text from a tab") << "text/plain" << true << false;
        QTest::newRow("plain text from elsewhere") << "text/plain" << false << false;
    }

    void yearDragsAreTakenOnlyFromThisProgram()
    {
        QFETCH(QString, format);
        QFETCH(bool, fromTab);
        QFETCH(bool, accepted);
        FileTimelineTabView source(makeYear(QStringLiteral("A")), false);
        QObject other;
        QMimeData mime;
        mime.setData(format, QByteArrayLiteral("ID"));
        QCOMPARE(FileTimelineTabView::acceptsYearDrag(&mime, fromTab ? static_cast<QObject *>(&source) : &other),
                 accepted);
        QVERIFY(!FileTimelineTabView::acceptsYearDrag(&mime, nullptr));
    }

    void dragCarriesTheYearIdAndIsForgottenWhenItEnds()
    {
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        const FileTimeline year = fixture.year(0);
        std::unique_ptr<QMimeData> mime(view.dragProvider(year));
        QCOMPARE(view.draggedYear()->id, year.id);
        QCOMPARE(mime->data(QString::fromLatin1(FileTimelineTabView::yearIdMimeType)),
                 year.id.toString(QUuid::WithoutBraces).toUpper().toUtf8());
        QVERIFY(!mime->hasText());
        view.endYearDrag(); // the drag ended somewhere else
        QVERIFY(!view.draggedYear());

        // A later drop without a drag under way moves nothing.
        fixture.createYear(QStringLiteral("B"));
        QVERIFY(!view.dropYear(fixture.year(1)));
        QCOMPARE(fixture.yearNames(), (QStringList{"My Timeline", "B"}));
    }

    void dropMovesTheDraggedYear_data()
    {
        QTest::addColumn<QString>("dragged");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("order");
        QTest::newRow("D onto B") << "D"
                                  << "B" << true << "A D B C";
        QTest::newRow("A onto C") << "A"
                                  << "C" << true << "B A C D";
        QTest::newRow("A onto its right neighbour") << "A"
                                                    << "B" << true << "A B C D";
        QTest::newRow("B onto A") << "B"
                                  << "A" << true << "B A C D";
        QTest::newRow("C onto D") << "C"
                                  << "D" << true << "A B C D";
        QTest::newRow("onto itself") << "B"
                                     << "B" << false << "A B C D";
        QTest::newRow("no drag") << ""
                                 << "B" << false << "A B C D";
    }

    void dropMovesTheDraggedYear()
    {
        QFETCH(QString, dragged);
        QFETCH(QString, target);
        QFETCH(bool, result);
        QFETCH(QString, order);
        StoreFixture fixture;
        bool renamed = false;
        fixture.store->renameTimeline(fixture.year(0), QStringLiteral("A"), [&](auto) { renamed = true; });
        QTRY_VERIFY(renamed);
        for (const QString &name : {QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")})
            QVERIFY(fixture.createYear(name));
        auto find = [&](const QString &name) { return fixture.year(int(fixture.yearNames().indexOf(name))); };

        std::optional<FileTimeline> draggedYear;
        if (!dragged.isEmpty())
            draggedYear = find(dragged);
        TimelineDropDelegateImplementation delegate(find(target), fixture.store.get(), draggedYear);
        QCOMPARE(delegate.performDrop(), result);
        QVERIFY(!draggedYear);
        QTRY_COMPARE(fixture.yearNames().join(' '), order);
        // The order is kept on disk.
        const QString root = fixture.root();
        fixture.store.reset();
        StoreFixture reopened(true, root);
        QCOMPARE(reopened.yearNames().join(' '), order);
    }

    void dropOfAYearNoLongerListedIsRefused()
    {
        StoreFixture fixture;
        fixture.createYear(QStringLiteral("B"));
        std::optional<FileTimeline> gone = makeYear(QStringLiteral("Gone"));
        PlenwickTest::LogCapture log;
        TimelineDropDelegateImplementation delegate(fixture.year(1), fixture.store.get(), gone);
        QVERIFY(!delegate.performDrop());
        QVERIFY(!gone);
        const QString refused =
            QStringLiteral("Error: Could not find indices for drag/drop in performDrop. Dragged: Gone, Target: B");
        const QList<PlenwickTest::LogCapture::Entry> entries = log.entries();
        QVERIFY(std::any_of(entries.cbegin(), entries.cend(), [&](const PlenwickTest::LogCapture::Entry &entry) {
            return entry.text == refused && entry.type == QtWarningMsg;
        }));
        QCOMPARE(fixture.yearNames(), (QStringList{"My Timeline", "B"}));
    }

    // A click on another year's tab highlights it in the frame that follows:
    // the year is selected, and its cards asked for, before the click returns.
    void aClickOnATabSelectsItsYearAtOnce()
    {
        StoreFixture fixture;
        fixture.createYear(QStringLiteral("B"));
        ContentView view(fixture.store.get());
        view.resize(800, 700);
        view.show();
        QTRY_VERIFY(view.selectedYear());
        YearTabStrip *strip = view.topBar()->tabStrip();
        FileTimelineTabView *b = strip->tab(fixture.year(1).id);
        QVERIFY(!b->isActive());
        QTest::mouseClick(b, Qt::LeftButton, {}, b->capsuleRect().center());
        QVERIFY(b->isActive());
        QVERIFY(!strip->tab(fixture.year(0).id)->isActive());
        QCOMPARE(view.selectedYear()->id, fixture.year(1).id);
        QCOMPARE(fixture.store->idOfCurrentlyLoadedCards(), std::optional<QUuid>(fixture.year(1).id));
    }

    // The window's tabs: select, rename in place and share reach the window.
    void tabsDriveTheWindow()
    {
        StoreFixture fixture;
        fixture.createYear(QStringLiteral("B"));
        ContentView view(fixture.store.get());
        view.resize(800, 700);
        view.show();
        QTRY_VERIFY(view.selectedYear());
        YearTabStrip *strip = view.topBar()->tabStrip();
        FileTimelineTabView *b = strip->tab(fixture.year(1).id);
        b->selectIfInactive();
        QCOMPARE(view.selectedYear()->name, QStringLiteral("B"));
        QVERIFY(b->isActive());

        b->beginEditingIfActive();
        namedChild<QLineEdit>(b, "renameField")->setText(QStringLiteral("Bee"));
        b->commitRename();
        QTRY_VERIFY(view.sceneView()->hasFocus()); // the arrow keys step the cards again
        QTRY_COMPARE(view.selectedYear()->name, QStringLiteral("Bee"));
        QTRY_COMPARE(fixture.yearNames(), (QStringList{"My Timeline", "Bee"}));
        QCOMPARE(strip->tab(fixture.year(1).id), b);
        QCOMPARE(b->timeline().name, QStringLiteral("Bee"));
    }

    // A very long year name is cut in the middle wherever it is shown (tab, the
    // narrow window's picker and its menu, the actions menu), the full name in
    // the tooltip; a short name is shown whole, with no tooltip.
    void longYearNamesAreElided()
    {
        const QString longName = QStringLiteral("Summer ") + QString(186, QLatin1Char('m')) + QStringLiteral(" Finale");
        QCOMPARE(longName.size(), 200);
        auto cutInTheMiddle = [&longName](const QString &shown) {
            return shown.startsWith(QStringLiteral("Summer ")) && shown.endsWith(QStringLiteral(" Finale"))
                && shown.contains(QChar(0x2026)) && shown.size() < longName.size();
        };

        TabFixture tab(true, longName);
        QVERIFY(cutInTheMiddle(tab.tab.shownName()));
        QVERIFY(tab.tab.sizeHint().width() <= ElidedName::maximumTabWidth + 30);
        QCOMPARE(tab.tab.toolTip(), longName);
        // Whatever its length, a name takes the width of what it shows, on
        // both sides of the limit.
        const QFontMetrics metrics(FileTimelineTabView::nameFont(QFont()));
        const int padding = FileTimelineTabView::restingWidth(QStringLiteral("m"), metrics)
            - metrics.horizontalAdvance(QStringLiteral("m"));
        for (QString name = QStringLiteral("m"); metrics.horizontalAdvance(name) < ElidedName::maximumTabWidth + 20;
             name += QLatin1Char('m')) {
            const QString shown = metrics.elidedText(name, Qt::ElideMiddle, ElidedName::maximumTabWidth);
            QCOMPARE(FileTimelineTabView::restingWidth(name, metrics), metrics.horizontalAdvance(shown) + padding);
        }
        TabFixture plain(true);
        QCOMPARE(plain.tab.shownName(), QStringLiteral("Trip"));
        QVERIFY(plain.tab.toolTip().isEmpty());

        FileTimeline year = makeYear(longName);
        TopBarView bar;
        bar.resize(450, 80); // the narrow window
        bar.setYears({makeYear(QStringLiteral("A & B")), year}, year);
        QVERIFY(cutInTheMiddle(bar.yearPicker()->shownName()));
        QVERIFY(bar.yearPicker()->sizeHint().width() < 450);
        QCOMPARE(bar.yearPicker()->toolTip(), longName);

        QMetaObject::invokeMethod(bar.yearPickerMenu(), "aboutToShow");
        const QList<QAction *> years = bar.yearPickerMenu()->actions();
        QCOMPARE(years.size(), 2);
        QCOMPARE(years.at(0)->text(), QStringLiteral("A && B"));
        QVERIFY(cutInTheMiddle(years.at(1)->text()));
        QCOMPARE(years.at(1)->toolTip(), longName);
        QVERIFY(bar.yearPickerMenu()->toolTipsVisible());
        QVERIFY(bar.yearPickerMenu()->sizeHint().width() < 450);

        QMetaObject::invokeMethod(namedChild<QToolButton>(&bar, "actionsButton")->menu(), "aboutToShow");
        int named = 0;
        for (QAction *action : namedChild<QToolButton>(&bar, "actionsButton")->menu()->actions()) {
            if (action->toolTip() != longName)
                continue;
            ++named;
            QVERIFY(action->text().contains(QChar(0x2026)));
        }
        QCOMPARE(named, 2); // rename and delete
        QVERIFY(namedChild<QToolButton>(&bar, "actionsButton")->menu()->sizeHint().width() < 450);
    }

    // The row of tabs is transparent: what the scene shows beneath it reaches the
    // screen through the window's own repaint path (the backing store, not a
    // grab() that paints every widget afresh), also when it changes.
    void sceneBeneathTheTabsIsRepainted()
    {
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        view.resize(900, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_VERIFY(view.selectedYear());
        YearTabStrip *strip = view.topBar()->tabStrip();
        QVERIFY(strip->isVisible());
        // Beside the one centred tab the strip shows the scene.
        const QRect stripArea(strip->mapTo(&view, QPoint(0, 0)), strip->size());
        const QPoint probe(stripArea.left() + 6, stripArea.center().y());
        QVERIFY(!madeTabs(*strip).constFirst()->geometry().contains(strip->widget()->mapFrom(&view, probe)));

        const QRectF beneath =
            view.sceneView()
                ->mapToScene(QRect(view.sceneView()->mapFrom(&view, stripArea.topLeft()), stripArea.size()))
                .boundingRect()
                .adjusted(-20, -20, 20, 20);
        QGraphicsRectItem *marker = view.sceneView()->scene()->addRect(beneath, QPen(Qt::NoPen), QColor(255, 0, 255));
        marker->setZValue(1e6);
        auto shownAt = [&view](const QPoint &point) {
            const QImage screen = view.screen()->grabWindow(view.winId()).toImage();
            return screen.pixelColor(point * screen.devicePixelRatio());
        };
        auto near = [](const QColor &a, const QColor &b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 60;
        };
        QTRY_VERIFY2(near(shownAt(probe), QColor(255, 0, 255)), qPrintable(shownAt(probe).name()));
        marker->setBrush(QColor(0, 160, 0));
        QTRY_VERIFY2(near(shownAt(probe), QColor(0, 160, 0)), qPrintable(shownAt(probe).name()));
    }
};

QTEST_MAIN(YearTabsTest)
#include "tst_year_tabs.moc"
