// Scroll and key capture over the content scene, and the pass-through rule of
// the layers laid over it.

#include "AddCardButton.h"
#include "ContentSceneView.h"
#include "ContentView.h"
#include "PassThroughWidget.h"
#include "ScrollCatcher.h"
#include "TestSupport.h"
#include "TopBarView.h"
#include "WindowTestSupport.h"
#include "YearTabStrip.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGraphicsProxyWidget>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSceneDragDropEvent>
#include <QLinearGradient>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <algorithm>

using namespace WindowTest;

namespace {

void sendWheel(QWidget *target, QPoint pos, QPoint angleDelta, QPoint pixelDelta = {})
{
    // The event carries the point both in the target's coordinates and mapped to global, and the
    // pixel delta stays null unless given. It is sent synchronously, so the receiver has handled
    // it by the time this returns.
    QWheelEvent event(QPointF(pos), QPointF(target->mapToGlobal(pos)), pixelDelta, angleDelta, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

// The editor is placed at scene (50, 200) with size 200x80, so it covers x 50 to 250 and y 200 to
// 280. The scene owns the proxy, so clearing the scene deletes the editor with it.
QPlainTextEdit *addEditor(QGraphicsScene *scene, const QString &text)
{
    auto *editor = new QPlainTextEdit;
    editor->setPlainText(text);
    editor->resize(200, 80);
    QGraphicsProxyWidget *proxy = scene->addWidget(editor);
    proxy->setPos(50, 200);
    return editor;
}

// A scene item that takes drops of files, like a card taking a picture.
class DropTaker : public QGraphicsRectItem
{
public:
    // The item covers 100x100 scene units from its own position, and it takes drops only because
    // acceptDrops is set here.
    DropTaker() : QGraphicsRectItem(0, 0, 100, 100) { setAcceptDrops(true); }
    int drops = 0;

protected:
    // Accepting on enter and on move is needed for the scene to deliver the drop to this item.
    void dragEnterEvent(QGraphicsSceneDragDropEvent *event) override { event->acceptProposedAction(); }
    void dragMoveEvent(QGraphicsSceneDragDropEvent *event) override { event->acceptProposedAction(); }
    void dropEvent(QGraphicsSceneDragDropEvent *event) override
    {
        // The test reads this count to tell whether the item, rather than the window, got the
        // files.
        ++drops;
        event->acceptProposedAction();
    }
};

// Drags files over the view's point and drops them there; true when the drop was accepted.
bool dropFiles(QWidget *viewport, QPoint pos, const QList<QUrl> &urls)
{
    // The mime data lives on this frame across all three events, since each event holds only a
    // pointer to it.
    QMimeData mime;
    mime.setUrls(urls);
    QDragEnterEvent enter(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    QDragMoveEvent move(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    // The drop is accepted by whoever takes it, whether that is a scene item or the view itself.
    QDropEvent drop(QPointF(pos), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
    return drop.isAccepted();
}

} // namespace

// Each private slot runs as one test, with a fresh scene or window built inside the slot.
class ScrollCaptureTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        PlenwickTest::pinEnvironment();
        useTestLocalization();
    }

    void wheelDeltas_data()
    {
        QTest::addColumn<QPoint>("angle");
        QTest::addColumn<QPoint>("pixels");
        QTest::addColumn<double>("delta");
        // An angle delta counts eighths of a degree, so 120 is one 15 degree notch and its sign
        // carries straight into the expected delta.
        QTest::newRow("one notch away from the user") << QPoint(0, 120) << QPoint() << 15.0;
        QTest::newRow("one notch towards the user") << QPoint(0, -120) << QPoint() << -15.0;
        // 24 eighths of a degree and 3 pixels both come to 3, so this row holds whichever of the
        // two the catcher reads.
        QTest::newRow("a precise device reports pixels") << QPoint(0, 24) << QPoint(0, 3) << 3.0;
        // A purely horizontal scroll still emits once, with 0, because the test expects exactly
        // one emission.
        QTest::newRow("a horizontal scroll gives 0") << QPoint(120, 0) << QPoint() << 0.0;
    }

    void wheelDeltas()
    {
        QFETCH(QPoint, angle);
        QFETCH(QPoint, pixels);
        QFETCH(double, delta);
        QGraphicsScene scene(0, 0, 400, 400);
        QGraphicsView view(&scene);
        view.resize(400, 400);
        ScrollCatcher catcher(&view);
        QSignalSpy scrolled(&catcher, &ScrollCatcher::scrolled);
        sendWheel(view.viewport(), QPoint(100, 100), angle, pixels);
        QCOMPARE(scrolled.count(), 1);
        // This reads the first argument of the first emission.
        QCOMPARE(scrolled.at(0).at(0).toDouble(), delta);
    }

    // An editor whose text overflows keeps the wheel; one that fits does not.
    void overflowingEditorKeepsItsWheel()
    {
        QGraphicsScene scene(0, 0, 400, 400);
        QGraphicsView view(&scene);
        view.resize(400, 400);
        view.show();
        // The view must be exposed so the proxied editor lays out its text; its scroll bar range
        // is only known after that, hence the QTRY waits below.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        ScrollCatcher catcher(&view);
        QSignalSpy scrolled(&catcher, &ScrollCatcher::scrolled);

        // Sixty lines cannot fit in 80 pixels, so the editor gets a positive scroll range and
        // consumes the wheel itself.
        QPlainTextEdit *longText = addEditor(&scene, QStringLiteral("line\n").repeated(60));
        QTRY_VERIFY(longText->verticalScrollBar()->maximum() > 0);
        // Scene (150, 240) lies inside the editor's 50..250 by 200..280 area. The point stays
        // valid after the scene is cleared because the next editor is placed in the same spot.
        const QPoint overEditor = view.mapFromScene(QPointF(150, 240));
        sendWheel(view.viewport(), overEditor, QPoint(0, -120));
        QCOMPARE(scrolled.count(), 0);
        // A notch towards the user moves the editor's own scroll bar down, and the catcher reports
        // nothing.
        QVERIFY(longText->verticalScrollBar()->value() > 0);

        scene.clear();
        QPlainTextEdit *shortText = addEditor(&scene, QStringLiteral("one line"));
        QTRY_COMPARE(shortText->verticalScrollBar()->maximum(), 0);
        sendWheel(view.viewport(), overEditor, QPoint(0, -120));
        // A single line leaves no range to scroll, so the wheel passes through to the catcher.
        QCOMPARE(scrolled.count(), 1);
    }

    void arrowKeysBecomeSteps()
    {
        QGraphicsScene scene(0, 0, 400, 400);
        ContentSceneView view(&scene);
        view.resize(400, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QSignalSpy steps(&view, &ContentSceneView::keyStepRequested);
        QTest::keyClick(&view, Qt::Key_Down);
        QTest::keyClick(&view, Qt::Key_Up);
        QTest::keyClick(&view, Qt::Key_Left);
        QTest::keyClick(&view, Qt::Key_Right);
        QTest::keyClick(&view, Qt::Key_A);
        // Only the vertical arrows step the view: Down gives +10 and Up gives -10, while Left,
        // Right and letters emit nothing.
        QCOMPARE(steps.count(), 2);
        QCOMPARE(steps.at(0).at(0).toDouble(), 10.0);
        QCOMPARE(steps.at(1).at(0).toDouble(), -10.0);

        // While an editor of the scene has the focus, the arrows move its cursor.
        QPlainTextEdit *editor = addEditor(&scene, QStringLiteral("one\ntwo"));
        // Giving the proxy scene focus makes the view hand the arrow keys to the editor instead of
        // turning them into steps.
        scene.setFocusItem(editor->graphicsProxyWidget());
        QTest::keyClick(&view, Qt::Key_Down);
        QCOMPARE(steps.count(), 2);
        // Down moved the cursor from block 0 to block 1 and emitted no step.
        QCOMPARE(editor->textCursor().blockNumber(), 1);
    }

    // Files dropped where no scene item takes them are a drop on the whole window.
    void filesDroppedBesideTheItemsGoToTheWindow()
    {
        // The scene has no fixed rect here; the view sizes it.
        QGraphicsScene scene;
        ContentSceneView view(&scene);
        view.resize(400, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *taker = new DropTaker;
        scene.addItem(taker);
        // The taker now covers scene 200..300 on both axes.
        taker->setPos(200, 200);
        QSignalSpy windowDrops(&view, &ContentSceneView::windowFilesDropped);
        QSignalSpy hover(&view, &ContentSceneView::windowDropHoverChanged);
        const QList<QUrl> urls{QUrl::fromLocalFile(QStringLiteral("/tmp/2025_3.week"))};

        // This point misses the taker, so the view itself accepts the files and reports them as a
        // window drop.
        QVERIFY(dropFiles(view.viewport(), QPoint(50, 50), urls));
        QCOMPARE(windowDrops.count(), 1);
        QCOMPARE(windowDrops.at(0).at(0).value<QList<QUrl>>(), urls);
        // The window was marked while the files were over it, and is no longer.
        QCOMPARE(hover.count(), 2);
        QCOMPARE(hover.at(0).at(0).toBool(), true);
        QCOMPARE(hover.at(1).at(0).toBool(), false);

        // The centre of the taker goes to the item, and the window drop count stays at 1.
        QVERIFY(dropFiles(view.viewport(), view.mapFromScene(QPointF(250, 250)), urls));
        QCOMPARE(taker->drops, 1);
        QCOMPARE(windowDrops.count(), 1);
    }

    void sceneFollowsTheViewSize()
    {
        QGraphicsScene scene;
        ContentSceneView view(&scene);
        QSignalSpy sizes(&view, &ContentSceneView::sceneSizeChanged);
        view.resize(640, 480);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(scene.sceneRect(), QRectF(0, 0, 640, 480));
        // A resize may report the size more than once, so only the last report has to match the
        // final 640x480.
        QVERIFY(sizes.count() >= 1);
        QCOMPARE(sizes.last().at(0).toSizeF(), QSizeF(640, 480));
    }

    // The sky is made row by row from one painted column: it looks exactly as
    // the gradient painted over the whole view, filled directly the first time
    // and copied from an image of it afterwards.
    void skyLooksLikeTheGradientPaintedDirectly()
    {
        for (const qreal ratio : {1.0, 2.0}) {
            // At ratio 2 the image is 640x482 physical pixels, while the gradient below spans 241
            // logical units.
            const QSize pixels = (QSizeF(320, 241) * ratio).toSize();
            QImage direct(pixels, QImage::Format_RGB32);
            direct.setDevicePixelRatio(ratio);
            {
                QPainter painter(&direct);
                QLinearGradient gradient(QPointF(0, 0), QPointF(0, 241));
                gradient.setColorAt(0.0, QColor(0x87, 0xCE, 0xEB));
                gradient.setColorAt(1.0, Qt::white);
                painter.fillRect(QRectF(0, 0, 320, 241), gradient);
            }
            // The column takes the physical height, the ratio and the logical height; the image
            // built from it must match the direct fill pixel for pixel.
            const QImage column = ContentSceneView::skyColumn(pixels.height(), ratio, 241);
            QCOMPARE(ContentSceneView::skyImage(column, pixels.width()), direct);
        }
        QGraphicsScene scene;
        ContentSceneView view(&scene);
        view.resize(320, 240);
        const QImage filled = view.viewport()->grab().toImage();
        // The first grab fills the sky directly and later grabs copy from its cached image; all
        // three grabs must agree.
        const QImage copied = view.viewport()->grab().toImage();
        QCOMPARE(copied, filled);
        QCOMPARE(view.viewport()->grab().toImage(), copied);
        const QImage column = ContentSceneView::skyColumn(240, 1.0, 240);
        // The grab's format may differ from the reference, so it is converted before comparing.
        QCOMPARE(filled.convertToFormat(QImage::Format_RGB32), ContentSceneView::skyImage(column, 320));
    }

    // The layers over the scene claim only their controls: elsewhere the scene is hit.
    void layersPassThroughExceptOverTheirControls()
    {
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        view.resize(800, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_VERIFY(view.selectedYear());
        // The layers settle their claimed region once layout has placed their controls.
        QCoreApplication::sendPostedEvents();
        const QList<PassThroughWidget *> layers = view.findChildren<PassThroughWidget *>();
        QVERIFY(!layers.isEmpty());
        // Each layer either claims nothing and ignores mouse events entirely, or is masked to
        // exactly what it claims.
        QTRY_VERIFY(std::all_of(layers.cbegin(), layers.cend(), [](const PassThroughWidget *layer) {
            const QRegion claimed = layer->claimedRegion();
            return claimed.isEmpty() ? layer->testAttribute(Qt::WA_TransparentForMouseEvents)
                                     : layer->mask() == claimed;
        }));

        QWidget *viewport = view.sceneView()->viewport();
        // A hit on the scene's viewport shows that the layer above let the point through.
        QCOMPARE(view.childAt(QPoint(400, 400)), viewport); // the middle, over the cards
        QCOMPARE(view.childAt(QPoint(20, 30)), viewport);   // the top bar's clear leading space
        QToolButton *menu = namedChild<QToolButton>(view.topBar(), "actionsButton");
        QCOMPARE(view.childAt(menu->geometry().center()), menu);
        AddCardButton *add = view.addCardButton();
        QCOMPARE(view.childAt(add->geometry().center()), add);
    }

    void wheelAnywhereOverTheContentStepsTheCards()
    {
        StoreFixture fixture;
        const FileTimeline year = fixture.year(0);
        fixture.addCards(year, 3);
        ContentView view(fixture.store.get());
        view.resize(800, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_COMPARE(fixture.store->selectedTimelineCards().size(), 4);
        // A 1 ms cooldown keeps successive steps from being swallowed, and each QTRY below waits
        // for it to lapse.
        view.setScrollCooldownDuration(std::chrono::milliseconds(1));

        sendWheel(view.sceneView()->viewport(), QPoint(400, 400), QPoint(0, -120));
        // A notch towards the user gives a negative delta, and that advances the index from 0 to
        // 1.
        QCOMPARE(view.currentIndex(), 1);
        QTRY_VERIFY(!view.scrollCooldownActive());
        // Over a control that has no use for the wheel (the add-card button), the
        // window's content receives it from the control.
        sendWheel(&view, view.addCardButton()->geometry().center(), QPoint(0, -120));
        QCOMPARE(view.currentIndex(), 2);
        QTRY_VERIFY(!view.scrollCooldownActive());
        // The year-tab strip keeps its own wheel.
        sendWheel(view.topBar()->tabStrip(), QPoint(10, 10), QPoint(0, -120));
        // The strip consumed the wheel, so the index stays put and no cooldown starts.
        QCOMPARE(view.currentIndex(), 2);
        QVERIFY(!view.scrollCooldownActive());
    }

    void arrowKeysStepTheCardsOfTheWindow()
    {
        StoreFixture fixture;
        const FileTimeline year = fixture.year(0);
        fixture.addCards(year, 2);
        ContentView view(fixture.store.get());
        view.resize(800, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_COMPARE(fixture.store->selectedTimelineCards().size(), 3);
        view.setScrollCooldownDuration(std::chrono::milliseconds(1));
        // Arrow keys reach the scene view only once it has focus.
        QTRY_VERIFY(view.sceneView()->hasFocus());
        QTest::keyClick(view.sceneView(), Qt::Key_Up);
        // Up steps by -10, which advances the index just as a negative wheel delta does; Down then
        // returns it to 0.
        QCOMPARE(view.currentIndex(), 1);
        QTRY_VERIFY(!view.scrollCooldownActive());
        QTest::keyClick(view.sceneView(), Qt::Key_Down);
        QCOMPARE(view.currentIndex(), 0);
    }
};

// QTEST_MAIN creates the application and runs every private slot. The moc include is needed
// because a Q_OBJECT class is declared in this source file.
QTEST_MAIN(ScrollCaptureTest)
#include "tst_scroll_capture.moc"
