#include "CachedEditorProxy.h"
#include "CardNotesFace.h"
#include "CardPictureCache.h"
#include "CardPictureFace.h"
#include "CardSaveCoordinator.h"
#include "CardStackLayout.h"
#include "CardsTestSupport.h"
#include "FirstFrame.h"
#include "PostcardFileView.h"
#include "TestSupport.h"
#include "VerticalCardStack.h"

#include <QGraphicsProxyWidget>
#include <QGraphicsView>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QSemaphore>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

using namespace CardsTest;

namespace {

// Five cards, newest first: weeks 14, 13, 12, 11, 10 of 2025.
void fiveCards(Store &s)
{
    for (int i = 0; i < 5; ++i)
        s.save(card(utc(2025, 3, 4).addDays(7 * i), QStringLiteral("Card of week %1").arg(10 + i)));
}

// Ten cards of weekly dates from 4 March 2025, each with a picture of its own colour.
void tenPictureCards(Store &s)
{
    for (int i = 0; i < 10; ++i)
        s.save(card(utc(2025, 3, 4).addDays(7 * i)), jpegBytes(40, 30, QColor::fromHsv(i * 30, 200, 200)));
}

void settle(VerticalCardStack *stack)
{
    for (int i = 0; i < 600 && stack->animator()->isRunning(); ++i)
        stack->animator()->advance(1.0 / 60.0);
}

// A stack on screen of `count` cards of weekly dates from 4 March 2025, each
// with notes of its own, settled with `front` in front (`shown` once every
// card shows).
struct NotesStack
{
    NotesStack(int count, int front)
    {
        for (int i = 0; i < count; ++i)
            s.save(card(utc(2025, 3, 4).addDays(7 * i), QStringLiteral("Notes %1").arg(i)));
        scene = std::make_unique<StackScene>(s);
        stack = scene->stack;
        stack->animator()->setTimerDriven(false);
        stack->setFinalCurrentIndex(front);
        settle(stack);
        shown = QTest::qWaitFor([this] { return !stack->hasCardsHeldBack(); });
    }

    Store s{2025};
    std::unique_ptr<StackScene> scene;
    VerticalCardStack *stack = nullptr;
    bool shown = false;
};

// The cards, each but the one at `kept` under a new id: they come anew, as the
// rest of a year does after its front card.
QList<CardFileContent> anewBut(QList<CardFileContent> cards, int kept)
{
    for (int i = 0; i < cards.size(); ++i) {
        if (i != kept)
            cards[i].id = QUuid::createUuid();
    }
    return cards;
}

// The card views of the stack, front to back as it orders them.
QList<PostcardFileView *> viewsOf(const VerticalCardStack *stack)
{
    QList<PostcardFileView *> views;
    for (int i = 0; i < stack->count(); ++i)
        views.append(stack->cardView(i));
    return views;
}

double offsetOf(VerticalCardStack *stack, int index)
{
    return stack->cardView(index)->pos().y() - stack->boundingRect().center().y();
}

} // namespace

class CardStackTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        PlenwickTest::pinEnvironment();
        CardsTest::notesSaveDelay = 100ms;
    }

    void aStepMovesEachCardFromWhereItIsDrawn();
    void narrowWindowsSpreadTheCardsFurther();
    void mouseDragsMoveOneCardAndTapsReachTheCards();
    void theEditorFollowsTheFrontCard();
    void theEditorWaitsForTheFirstFrame();
    void changedCardsKeepTheirViews();
    void coveredPartsAreSkippedWithoutChangingAPixel();
    void theEditorShowsTheTextWhereTheFacePaintsIt();
    void theRestingEditorIsCopiedUntilItChanges();
    void onlyCardsNearTheFrontKeepTheirPictures();
    void theLaunchPictureCanBeAwaitedWithTheNotesFacePainted();
    void theFrontPictureIsDecodedFirstAndAlone();
    void anotherYearReadsOnOnceItsFrontCardIsShown();
    void anotherYearsFrontPictureIsNotQueuedBehindTheLastYears();
    void newCardsShowOnceTheirFacesArePaintedNearestFirst();
    void withTextOnTheMainThreadOnlyNewCardsStillShow();
};

void CardStackTest::aStepMovesEachCardFromWhereItIsDrawn()
{
    Store s(2025);
    fiveCards(s);
    StackScene scene(s);
    VerticalCardStack *stack = scene.stack;
    stack->animator()->setTimerDriven(false);
    QCOMPARE(stack->count(), 5);
    stack->setFinalCurrentIndex(2);
    settle(stack);

    // At rest on 2: the transform table.
    const double expected[5][4] = {
        {-200, 0.8, -4, -5}, {-100, 0.9, -2, -4}, {0, 1, 0, 3}, {100, 0.9, 2, 2}, {200, 0.8, 4, 1}};
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(offsetOf(stack, i), expected[i][0]);
        QVERIFY(qFuzzyCompare(stack->cardView(i)->scale(), expected[i][1]));
        QCOMPARE(stack->cardView(i)->rotation(), expected[i][2]);
        QCOMPARE(stack->cardView(i)->zValue(), expected[i][3]);
    }
    QVERIFY(stack->cardView(2)->isFocused());

    // One step on: card 2 moves straight up to -100 (never thrown up by the
    // formula of a passing card) and goes behind at once.
    stack->setFinalCurrentIndex(3);
    QVERIFY(stack->animator()->isRunning());
    QVERIFY(stack->cardView(2)->zValue() < 0);
    double previous = 0.0;
    int frames = 0;
    while (stack->animator()->isRunning() && frames < 600) {
        stack->animator()->advance(1.0 / 60.0);
        const double offset = offsetOf(stack, 2);
        QVERIFY2(offset <= previous + 1e-9 && offset >= -100.0 - 1e-6, qPrintable(QString::number(offset)));
        previous = offset;
        ++frames;
    }
    QVERIFY(frames > 5);
    QCOMPARE(offsetOf(stack, 2), -100.0);
    QCOMPARE(offsetOf(stack, 3), 0.0);
    QVERIFY(stack->cardView(3)->isFocused());
    QVERIFY(!stack->cardView(2)->isFocused());

    // The same index again changes nothing.
    stack->setFinalCurrentIndex(3);
    QVERIFY(!stack->animator()->isRunning());
}

void CardStackTest::narrowWindowsSpreadTheCardsFurther()
{
    Store s(2025);
    fiveCards(s);
    StackScene scene(s);
    VerticalCardStack *stack = scene.stack;
    stack->animator()->setTimerDriven(false);
    stack->setFinalCurrentIndex(2);
    stack->setGeometry(QRectF(0, 0, 699, 750));
    settle(stack);
    QVERIFY(stack->isMobileWidth());
    QCOMPARE(offsetOf(stack, 4), 300.0);
    QCOMPARE(offsetOf(stack, 1), -150.0);
    stack->setGeometry(QRectF(0, 0, 700, 750));
    settle(stack);
    QVERIFY(!stack->isMobileWidth());
    QCOMPARE(offsetOf(stack, 4), 200.0);
}

void CardStackTest::mouseDragsMoveOneCardAndTapsReachTheCards()
{
    Store s(2025);
    fiveCards(s);
    StackScene scene(s);
    VerticalCardStack *stack = scene.stack;
    stack->setFinalCurrentIndex(2);
    QTRY_VERIFY(!stack->animator()->isRunning());
    QWidget *viewport = scene.view->viewport();
    QSignalSpy settled(stack, &VerticalCardStack::currentIndexChanged);
    QSignalSpy focus(stack, &VerticalCardStack::focusRequested);
    // The drag's samples are timed by the test.
    qint64 now = 0;
    stack->setDragClock([&] { return now; });

    // A quick flick down on the front card's picture: one card back.
    const QPoint start(557, 300);
    QTest::mousePress(viewport, Qt::LeftButton, {}, start);
    for (int step = 1; step <= 10; ++step) {
        now += 2;
        QTest::mouseMove(viewport, start + QPoint(0, 30 * step));
    }
    QVERIFY(std::abs(stack->currentIndex() - (2.0 - 300.0 / 300.0)) < 0.05);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, start + QPoint(0, 300));
    QCOMPARE(settled.count(), 1);
    QCOMPARE(settled.at(0).at(0).toInt(), 1);
    QCOMPARE(stack->finalCurrentIndex(), 1);
    QCOMPARE(focus.count(), 0);
    QTRY_VERIFY(!stack->animator()->isRunning());

    // A slow drag of 100 points that rests before letting go settles back.
    QTest::mousePress(viewport, Qt::LeftButton, {}, start);
    for (int step = 1; step <= 10; ++step) {
        now += 15;
        QTest::mouseMove(viewport, start + QPoint(0, 10 * step));
    }
    now += (VerticalCardStack::velocityWindow + 100ms).count();
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, start + QPoint(0, 100));
    QCOMPARE(settled.count(), 1);
    QCOMPARE(stack->finalCurrentIndex(), 1);
    QTRY_VERIFY(!stack->animator()->isRunning());

    // A click, and a movement of less than 10 points, on the card below reach it.
    const QPoint below(425, 640);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, below);
    QCOMPARE(focus.count(), 1);
    QCOMPARE(focus.at(0).at(0).toInt(), 2);
    QTest::mousePress(viewport, Qt::LeftButton, {}, below);
    QTest::mouseMove(viewport, below + QPoint(0, 6));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, below + QPoint(0, 6));
    QCOMPARE(focus.count(), 2);
    QCOMPARE(settled.count(), 1);
}

void CardStackTest::theEditorFollowsTheFrontCard()
{
    Store s(2025);
    fiveCards(s);
    StackScene scene(s);
    VerticalCardStack *stack = scene.stack;
    QTextEdit *editor = stack->notesEditor();
    stack->setFinalCurrentIndex(2);
    // While the cards move, no card holds the editor.
    QVERIFY(!stack->notesEditorProxy()->isVisible());
    QTRY_COMPARE(stack->notesEditorProxy()->parentItem(), stack->cardView(2)->notesFace());
    QVERIFY(stack->notesEditorProxy()->isVisible());
    QCOMPARE(editor->toPlainText(), QString("Card of week 12"));

    editor->moveCursor(QTextCursor::End);
    editor->insertPlainText(" and more");
    const CardFileContent typedCard = stack->cardView(2)->cardContent();
    QCOMPARE(*CardSaveCoordinator::forStore(s.store.get())->pendingNotes(typedCard.id),
             QString("Card of week 12 and more"));

    // The editor moves on; the card left behind paints the typed text.
    stack->setFinalCurrentIndex(3);
    QTRY_COMPARE(stack->notesEditorProxy()->parentItem(), stack->cardView(3)->notesFace());
    QCOMPARE(editor->toPlainText(), QString("Card of week 11"));
    QCOMPARE(stack->cardView(2)->notesFace()->notesText(), QString("Card of week 12 and more"));

    // Coming back before the save shows the typed text, not the stored one.
    stack->setFinalCurrentIndex(2);
    QTRY_COMPARE(editor->toPlainText(), QString("Card of week 12 and more"));
    QTRY_COMPARE(s.store->selectedTimelineCards().at(2).notes, std::optional<QString>("Card of week 12 and more"));
    QCOMPARE(editor->toPlainText(), QString("Card of week 12 and more"));
}

// At launch the first frame shows the front card's painted notes; the live
// editor is made and laid on the card once that frame is out.
void CardStackTest::theEditorWaitsForTheFirstFrame()
{
    FirstFrame::expect();
    const auto frameShown = qScopeGuard([] { FirstFrame::shown(); });
    Store s(2025);
    fiveCards(s);
    StackScene scene(s);
    VerticalCardStack *stack = scene.stack;
    settle(stack);
    QCoreApplication::processEvents();
    const auto editorsInScene = [&scene] {
        const QList<QGraphicsItem *> items = scene.scene->items();
        return std::count_if(items.begin(), items.end(), [](QGraphicsItem *item) {
            return item->isWidget() && item->type() == QGraphicsProxyWidget::Type;
        });
    };
    QCOMPARE(editorsInScene(), 0);
    FirstFrame::shown();
    QTRY_COMPARE(editorsInScene(), 1);
    QCOMPARE(stack->notesEditorProxy()->parentItem(), stack->cardView(0)->notesFace());
    QVERIFY(stack->notesEditorProxy()->isVisible());
    QCOMPARE(stack->notesEditor()->toPlainText(), stack->cardView(0)->shownNotes());
}

void CardStackTest::changedCardsKeepTheirViews()
{
    Store s(2025);
    fiveCards(s);
    StackScene scene(s);
    VerticalCardStack *stack = scene.stack;
    stack->animator()->setTimerDriven(false);
    QList<PostcardFileView *> before = viewsOf(stack);

    // A step under way is not disturbed when a card is saved again.
    stack->setFinalCurrentIndex(1);
    stack->animator()->advance(1.0 / 60.0);
    const double midStep = offsetOf(stack, 0);
    CardFileContent changed = s.store->selectedTimelineCards().at(4);
    changed.notes = QStringLiteral("Rewritten");
    s.save(changed);
    QCOMPARE(viewsOf(stack), before);
    QCOMPARE(stack->cardView(4)->notesFace()->notesText(), QString("Rewritten"));
    QVERIFY(stack->animator()->isRunning());
    QCOMPARE(offsetOf(stack, 0), midStep);

    // A new card gets a view of its own; the others keep theirs.
    s.save(card(utc(2025, 6, 3), QStringLiteral("New")));
    QCOMPARE(stack->count(), 6);
    QCOMPARE(stack->cardView(0)->cardContent().notes, std::optional<QString>("New"));
    for (int i = 0; i < 5; ++i)
        QCOMPARE(stack->cardView(i + 1), before.at(i));
}

void CardStackTest::coveredPartsAreSkippedWithoutChangingAPixel()
{
    Store s(2025);
    for (int i = 0; i < 9; ++i)
        s.save(card(utc(2025, 3, 4).addDays(7 * i), QStringLiteral("Notes %1").arg(i)),
               i % 2 ? std::optional(jpegBytes(64, 48, QColor::fromHsv(i * 40, 200, 200))) : std::nullopt);
    StackScene scene(s);
    VerticalCardStack *stack = scene.stack;
    stack->animator()->setTimerDriven(false);
    stack->notesEditorProxy()->setVisible(false);
    QTRY_COMPARE(stack->pictureCache()->pendingCount(), 0);

    // A part drawn although covered changes nothing; a covered part left out where
    // it shows would leave a hole (sky where a card should be). Filtered spans that
    // begin at a clip edge may differ by a shade; nothing more is allowed.
    auto compareFrames = [&](const char *when) {
        QImage skipping(scene.view->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        QImage whole = skipping;
        stack->setSkipsCoveredParts(true);
        scene.view->viewport()->render(&skipping);
        stack->setSkipsCoveredParts(false);
        scene.view->viewport()->render(&whole);
        stack->setSkipsCoveredParts(true);
        int worst = 0;
        for (int y = 0; y < whole.height(); ++y) {
            const auto *a = reinterpret_cast<const QRgb *>(skipping.constScanLine(y));
            const auto *b = reinterpret_cast<const QRgb *>(whole.constScanLine(y));
            for (int x = 0; x < whole.width(); ++x)
                worst = std::max({worst, std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                                  std::abs(qBlue(a[x]) - qBlue(b[x]))});
        }
        QVERIFY2(worst <= 4, qPrintable(QStringLiteral("%1: a pixel differs by %2").arg(when).arg(worst)));

        // Where the stack says its faces are opaque, nothing behind shows through
        // (the clouds skip repainting there).
        const QList<QRect> opaque = stack->opaqueSceneRects();
        QVERIFY2(!opaque.isEmpty(), when);
        QImage overRed(scene.view->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        QImage overBlue = overRed;
        scene.scene->setBackgroundBrush(Qt::red);
        scene.view->viewport()->render(&overRed);
        scene.scene->setBackgroundBrush(Qt::blue);
        scene.view->viewport()->render(&overBlue);
        scene.scene->setBackgroundBrush(Qt::NoBrush);
        for (const QRect &rect : opaque) {
            const QRect inView = scene.view->mapFromScene(QRectF(rect)).boundingRect() & overRed.rect();
            for (int y = inView.top(); y <= inView.bottom(); ++y)
                for (int x = inView.left(); x <= inView.right(); ++x)
                    QVERIFY2(overRed.pixel(x, y) == overBlue.pixel(x, y),
                             qPrintable(QStringLiteral("%1: the background shows at %2,%3").arg(when).arg(x).arg(y)));
        }
    };
    stack->setFinalCurrentIndex(4);
    settle(stack);
    compareFrames("at rest");
    // Mid-step frames, the faces of the old and the new front card half fanned.
    stack->setFinalCurrentIndex(5);
    for (int frame = 0; frame < 12; ++frame) {
        stack->animator()->advance(1.0 / 60.0);
        if (frame % 3 == 0)
            compareFrames(qPrintable(QStringLiteral("frame %1 of a step").arg(frame)));
    }
    // A drag, with a card thrown up between the others.
    stack->handleDragChanged(-140);
    for (int frame = 0; frame < 6; ++frame)
        stack->animator()->advance(1.0 / 60.0);
    compareFrames("during a drag");
}

void CardStackTest::theEditorShowsTheTextWhereTheFacePaintsIt()
{
    Store s(2025);
    s.save(card(utc(2025, 3, 4),
                QStringLiteral("First line\nA second line long enough to wrap within the notes area.\n\nLast")));
    StackScene scene(s);
    VerticalCardStack *stack = scene.stack;
    QTRY_VERIFY(stack->notesEditorProxy()->isVisible());
    QImage withEditor(scene.view->viewport()->size(), QImage::Format_RGB32);
    QImage painted = withEditor;
    scene.view->viewport()->render(&withEditor);
    stack->notesEditorProxy()->setVisible(false);
    scene.view->viewport()->render(&painted);

    // The text of the editor and the text the face paints line up: shifting one
    // against the other by a pixel or two only makes them differ more.
    const QRect area = stack->cardView(0)
                           ->notesFace()
                           ->mapRectToScene(stack->cardView(0)->notesFace()->notesArea())
                           .toAlignedRect()
                           .adjusted(4, 4, -4, -4);
    auto difference = [&](int dx, int dy) {
        qint64 sum = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                sum += std::abs(qGray(withEditor.pixel(x, y)) - qGray(painted.pixel(x + dx, y + dy)));
        return sum;
    };
    const qint64 aligned = difference(0, 0);
    for (const QPoint shift : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1), QPoint(3, 1), QPoint(-3, -1)})
        QVERIFY2(aligned < difference(shift.x(), shift.y()),
                 qPrintable(QStringLiteral("shift %1,%2").arg(shift.x()).arg(shift.y())));
}

void CardStackTest::theRestingEditorIsCopiedUntilItChanges()
{
    Store s(2025);
    QString lines;
    for (int i = 0; i < 30; ++i)
        lines += QStringLiteral("Line %1\n").arg(i);
    s.save(card(utc(2025, 3, 4), lines));
    StackScene scene(s);
    VerticalCardStack *stack = scene.stack;
    QTRY_VERIFY(stack->notesEditorProxy()->isVisible());
    auto *proxy = qobject_cast<CachedEditorProxy *>(stack->notesEditorProxy());
    QVERIFY(proxy);
    QTextEdit *editor = stack->notesEditor();
    const QRect area = proxy->mapRectToScene(proxy->boundingRect()).toAlignedRect();
    auto frame = [&] {
        QImage image(scene.view->viewport()->size(), QImage::Format_RGB32);
        scene.view->viewport()->render(&image);
        return image.copy(area);
    };
    auto fresh = [&] {
        proxy->dropCachedImage();
        return frame();
    };

    const QImage first = fresh();
    QVERIFY(proxy->hasCachedImage());
    QCOMPARE(frame(), first);

    // Text set, text scrolled, text typed: the next frame shows it as a fresh
    // rendering of the editor would.
    editor->setPlainText(QStringLiteral("Other notes"));
    const QImage changed = frame();
    QVERIFY(changed != first);
    QCOMPARE(changed, fresh());

    editor->setPlainText(lines);
    editor->verticalScrollBar()->setValue(0);
    const QImage top = fresh();
    editor->verticalScrollBar()->setValue(editor->verticalScrollBar()->maximum());
    const QImage scrolled = frame();
    QVERIFY(scrolled != top);
    QCOMPARE(scrolled, fresh());

    editor->moveCursor(QTextCursor::Start);
    editor->insertPlainText(QStringLiteral("Typed "));
    const CardFileContent typedCard = stack->cardView(0)->cardContent();
    QCOMPARE(*CardSaveCoordinator::forStore(s.store.get())->pendingNotes(typedCard.id), "Typed " + lines);
    const QImage typed = frame();
    QCOMPARE(typed, fresh());

    // A click into the copy reaches the live editor, and typing edits the notes.
    scene.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(scene.view.get()));
    QTest::mouseClick(scene.view->viewport(), Qt::LeftButton, {}, scene.view->mapFromScene(area.center()));
    QTRY_VERIFY(editor->hasFocus());
    editor->moveCursor(QTextCursor::Start);
    QTest::keyClicks(scene.view->viewport(), QStringLiteral("Clicked "));
    QCOMPARE(editor->toPlainText(), "Clicked Typed " + lines);
}

void CardStackTest::onlyCardsNearTheFrontKeepTheirPictures()
{
    Store s(2025);
    tenPictureCards(s);
    StackScene scene(s);
    VerticalCardStack *stack = scene.stack;
    const int radius = VerticalCardStack::decodedPictureRadius;
    auto shown = [&](int index) { return stack->cardView(index)->pictureFace()->hasPicture(); };

    // The pictures are decoded on several threads and arrive in any order.
    auto nearFrontShown = [&] {
        for (int index = 0; index <= radius; ++index)
            if (!shown(index))
                return false;
        return true;
    };
    QTRY_VERIFY(nearFrontShown());
    QVERIFY(!shown(radius + 1) && !shown(9));

    stack->setFinalCurrentIndex(9);
    QTRY_VERIFY(shown(9) && shown(9 - radius));
    QVERIFY(!shown(0) && !shown(9 - radius - 1));
    QTRY_COMPARE(stack->pictureCache()->pendingCount(), 0);
    QVERIFY(stack->pictureCache()->cachedBytes() <= CardPictureCache::defaultCapacityBytes);
}

void CardStackTest::theLaunchPictureCanBeAwaitedWithTheNotesFacePainted()
{
    Store s(2025);
    const std::optional<CardFileContent> saved =
        s.save(card(utc(2025, 3, 4), QStringLiteral("Front")), jpegBytes(40, 30, Qt::red));
    QVERIFY(saved && saved->imageData);
    // The picture as the launch would decode it: still on its way when the stack asks.
    QImage launched(PostcardFileView::pictureCoverSize(1.0), QImage::Format_RGB32);
    launched.fill(Qt::green);
    OnceValue<std::optional<CardPictureCache::LaunchPicture::Card>> front;
    OnceValue<QImage> display;
    front.set(CardPictureCache::LaunchPicture::Card{saved->id, *saved->imageData});
    CardPictureCache::offerLaunchPicture({front, PostcardFileView::pictureCoverSize(1.0), display});

    StackScene scene(s);
    VerticalCardStack *stack = scene.stack;
    QCOMPARE(stack->count(), 1);
    PostcardFileView *view = stack->cardView(0);
    QVERIFY(!view->pictureFace()->hasPicture());
    QVERIFY(stack->pictureCache()->isWaitingForLaunchPicture());

    // The picture comes from another thread, before the wait or during it.
    std::thread late([&display, launched] { display.set(launched); });
    // Delivered within the wait, without a turn of the event loop.
    QVERIFY(stack->waitForLaunchPicture(std::chrono::seconds(5)));
    late.join();
    QVERIFY(view->pictureFace()->hasPicture());
    QVERIFY(view->notesFace()->isPrepared(scene.view->devicePixelRatioF()));
    // Nothing left to wait for.
    QVERIFY(!stack->waitForLaunchPicture(std::chrono::seconds(5)));
}

void CardStackTest::theFrontPictureIsDecodedFirstAndAlone()
{
    Store s(2025);
    tenPictureCards(s);
    StackScene scene(s);
    VerticalCardStack *stack = scene.stack;
    // Only the paint itself lets the rest go, however slow the machine is.
    stack->setFrontPaintWait(std::chrono::hours(1));
    CardPictureCache *cache = stack->pictureCache();
    QTRY_COMPARE(cache->pendingCount(), 0);
    QSignalSpy ready(cache, &CardPictureCache::pictureReady);
    PostcardFileView *front = stack->cardView(9);
    QList<bool> frontShownAtEach;
    QObject context;
    QObject::connect(cache, &CardPictureCache::pictureReady, &context,
                     [&] { frontShownAtEach.append(front->pictureFace()->isPictureShown()); });

    // The far end of the stack comes to the front: its picture is asked for
    // alone, and the pictures around it once it is on screen.
    stack->setFinalCurrentIndex(9);
    QCOMPARE(cache->pendingCount(), 1);
    const QByteArray frontKey = CardPictureCache::keyFor(*front->cardContent().imageData, front->pictureCoverSize());
    const int radius = VerticalCardStack::decodedPictureRadius;
    QTRY_VERIFY(front->pictureFace()->hasPicture());
    // The pictures around it may come in any order: all of them are waited for.
    QTRY_COMPARE(ready.size(), radius + 1);
    for (int i = 9 - radius; i < 9; ++i)
        QVERIFY(stack->cardView(i)->pictureFace()->hasPicture());
    QCOMPARE(ready.first().first().toByteArray(), frontKey);
    QCOMPARE(frontShownAtEach.mid(1), QList<bool>(radius, true));
    QVERIFY(!stack->cardView(0)->pictureFace()->hasPicture());
}

void CardStackTest::anotherYearReadsOnOnceItsFrontCardIsShown()
{
    Store s(2025);
    s.save(card(utc(2025, 3, 4)), jpegBytes(40, 30, Qt::red));
    std::optional<FileTimeline> other;
    s.store->createTimeline(QStringLiteral("Other"), [&](std::optional<FileTimeline> made) { other = made; });
    QTRY_VERIFY(other);
    QList<QUuid> otherCards;
    for (int i = 0; i < 6; ++i) {
        bool saved = false;
        const CardFileContent c = card(utc(2025, 12, 2).addDays(-7 * i));
        s.store->saveCard(c, jpegBytes(40, 30, QColor::fromHsv(i * 40, 200, 200)), *other,
                          [&](std::optional<CardFileContent> done) { saved = done.has_value(); });
        QTRY_VERIFY(saved);
        otherCards.append(c.id);
    }
    StackScene scene(s);
    VerticalCardStack *stack = scene.stack;
    QTRY_COMPARE(stack->pictureCache()->pendingCount(), 0);

    // The store reads the rest of the other year once the stack has shown its
    // newest card with its picture; here no limit would ask for it sooner.
    stack->setFrontCardLimit(std::chrono::hours(1));
    QList<QList<QUuid>> shown;
    QObject context;
    QObject::connect(s.store.get(), &FileSystemDataManager::selectedTimelineCardsChanged, &context, [&] {
        QList<QUuid> ids;
        for (PostcardFileView *view : viewsOf(stack))
            ids.append(view->cardContent().id);
        shown.append(ids);
    });
    s.store->loadCards(*other);
    QTRY_VERIFY_WITH_TIMEOUT(!s.store->isLoadingCards(), 10000);
    QVERIFY(shown.size() >= 2);
    // (A new year comes with a card of its own, older than those saved here.)
    QCOMPARE(shown.first(), QList<QUuid>{otherCards.first()});
    QCOMPARE(shown.last().mid(0, otherCards.size()), otherCards);
    QVERIFY(stack->cardView(0)->pictureFace()->hasPicture());
}

void CardStackTest::anotherYearsFrontPictureIsNotQueuedBehindTheLastYears()
{
    Store s(2025);
    StackScene scene(s);
    VerticalCardStack *stack = scene.stack;
    stack->setFrontPaintWait(std::chrono::hours(1));
    CardPictureCache *cache = stack->pictureCache();
    // Ten cards of a year, each with a picture of its own.
    auto year = [](int hue) {
        QList<CardFileContent> cards;
        for (int i = 0; i < 10; ++i)
            cards.append(card(utc(2025, 5, 6).addDays(-7 * i), QStringLiteral("Week %1").arg(i),
                              jpegBytes(40, 30, QColor::fromHsv(hue + i * 10, 200, 200)).toBase64()));
        return cards;
    };
    const QList<CardFileContent> last = year(0);
    const QList<CardFileContent> next = year(180);
    const QSize cover = PostcardFileView::pictureCoverSize(scene.view->devicePixelRatioF());
    auto keyOf = [&](const CardFileContent &c) { return CardPictureCache::keyFor(*c.imageData, cover); };

    // Every decode is recorded as it begins; those of the pictures around the
    // last year's front card are held there until let go.
    std::mutex mutex;
    QList<QByteArray> begun;
    QSemaphore held;
    QSemaphore letGo;
    std::atomic<bool> holding{true};
    const QByteArray lastFront = keyOf(last.at(5));
    cache->setBeforeDecode([&](const QByteArray &key) {
        {
            std::lock_guard lock(mutex);
            begun.append(key);
        }
        if (holding && key != lastFront) {
            held.release();
            (void)letGo.tryAcquire(1, 10000);
        }
    });
    auto begunSoFar = [&] {
        std::lock_guard lock(mutex);
        return begun;
    };
    QSignalSpy ready(cache, &CardPictureCache::pictureReady);

    // The last year in front at its sixth card: once that card is shown, its
    // six neighbours' pictures are asked for; two of them begin (and are held).
    stack->setFinalCurrentIndex(5);
    stack->setCards(last);
    QTRY_COMPARE(held.available(), 2);

    // The next year comes: its front card's picture begins as soon as a
    // decoding thread is free. The decodes the last year's cards asked for are
    // given up: those not begun never begin, and those under way end with
    // nothing.
    stack->setCards(next);
    holding = false;
    letGo.release(2);
    QTRY_VERIFY(stack->cardView(5)->pictureFace()->hasPicture());
    QCOMPARE(stack->cardView(5)->cardContent().id, next.at(5).id);
    QTRY_COMPARE(cache->pendingCount(), 0);
    QList<QByteArray> lastKeys;
    for (const CardFileContent &c : last)
        lastKeys.append(keyOf(c));
    const QList<QByteArray> order = begunSoFar();
    QVERIFY(order.size() >= 4);
    QCOMPARE(order.at(0), lastFront);
    QVERIFY(lastKeys.contains(order.at(1)) && lastKeys.contains(order.at(2)));
    QCOMPARE(order.at(3), keyOf(next.at(5)));
    for (qsizetype i = 3; i < order.size(); ++i)
        QVERIFY(!lastKeys.contains(order.at(i)));
    for (const QList<QVariant> &signal : std::as_const(ready)) {
        const QByteArray key = signal.first().toByteArray();
        QVERIFY(key == lastFront || !lastKeys.contains(key));
    }
}

void CardStackTest::newCardsShowOnceTheirFacesArePaintedNearestFirst()
{
    NotesStack n(12, 4);
    QVERIFY(n.shown);
    VerticalCardStack *stack = n.stack;
    const QGraphicsView *shownIn = n.scene->view.get();
    const qreal dpr = shownIn->devicePixelRatioF();
    const int radius = VerticalCardStack::preparedNotesRadius;

    // Every card but the front one comes anew.
    QList<CardFileContent> cards = anewBut(n.s.store->selectedTimelineCards(), 4);
    stack->setCards(cards);
    QCOMPARE(stack->cardView(4)->cardContent().id, cards.at(4).id);
    auto shownCards = [&] {
        QList<int> shown;
        for (int i = 0; i < stack->count(); ++i) {
            if (stack->cardView(i)->isVisible())
                shown.append(i);
        }
        return shown;
    };
    // Shown at once: the front card, and those too far from it to be seen.
    QList<int> expected{4};
    for (int i = 4 + radius + 1; i < cards.size(); ++i)
        expected.append(i);
    QCOMPARE(shownCards(), expected);

    // The faces are painted on the pool; the held-back cards show nearest the
    // front first, each with its notes face painted for where it rests.
    QList<int> order;
    QList<QMetaObject::Connection> watching;
    for (int i = 0; i < stack->count(); ++i) {
        PostcardFileView *view = stack->cardView(i);
        watching.append(QObject::connect(view, &QGraphicsObject::visibleChanged, view, [&, i, view] {
            if (!view->isVisible())
                return;
            order.append(i);
            CardNotesFace *face = view->notesFace();
            QVERIFY(face->isPreparedFor(face->deviceTransform(shownIn->viewportTransform()), dpr));
        }));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!stack->hasCardsHeldBack(), 20000);
    for (const QMetaObject::Connection &connection : std::as_const(watching))
        QObject::disconnect(connection);
    QTRY_VERIFY(!stack->prepareAhead());
    QCOMPARE(order, (QList<int>{3, 5, 2, 6, 1, 7, 0, 8, 9, 10}));
    QVERIFY(!stack->hasCardsHeldBack());

    // A new front card in place of the old one (as on a switch to another
    // year) shows at once, its notes face already painted for where it rests.
    // A step does not wait: the cards still held back show at once.
    for (int i = 0; i < cards.size(); ++i)
        cards[i].id = QUuid::createUuid();
    stack->setCards(cards);
    QVERIFY(stack->hasCardsHeldBack());
    QVERIFY(stack->cardView(4)->isVisible());
    CardNotesFace *frontNotes = stack->cardView(4)->notesFace();
    QVERIFY(frontNotes->isPreparedFor(frontNotes->deviceTransform(shownIn->viewportTransform()), dpr));
    stack->setFinalCurrentIndex(5);
    QVERIFY(!stack->hasCardsHeldBack());
    QCOMPARE(shownCards().size(), cards.size());

    // Cards that come while the front card's faces still fan out are held back
    // and painted ahead all the same.
    QVERIFY(stack->animator()->isRunning());
    cards = anewBut(cards, 5);
    stack->setCards(cards);
    QCOMPARE(shownCards(), (QList<int>{5}));
    QTRY_COMPARE_WITH_TIMEOUT(shownCards().size(), cards.size(), 20000);
    QVERIFY(stack->animator()->isRunning());
}

void CardStackTest::withTextOnTheMainThreadOnlyNewCardsStillShow()
{
    NotesStack n(8, 3);
    QVERIFY(n.shown);
    VerticalCardStack *stack = n.stack;
    CardFaceItem::setPaintsOnPoolForTest(false);
    const auto platformAgain = qScopeGuard([] { CardFaceItem::setPaintsOnPoolForTest(std::nullopt); });

    // Every card but the front one comes anew: they are held back until their
    // faces are painted, here on the main thread, nearest the front first.
    stack->setCards(anewBut(n.s.store->selectedTimelineCards(), 3));
    QVERIFY(stack->hasCardsHeldBack());
    QTRY_VERIFY_WITH_TIMEOUT(!stack->hasCardsHeldBack(), 20000);
    QTRY_VERIFY(!stack->prepareAhead());
    const qreal dpr = n.scene->view->devicePixelRatioF();
    for (int i = 0; i < stack->count(); ++i) {
        QVERIFY(stack->cardView(i)->isVisible());
        QVERIFY(stack->cardView(i)->notesFace()->isPrepared(dpr));
    }
}

QTEST_MAIN(CardStackTest)
#include "tst_card_stack.moc"
