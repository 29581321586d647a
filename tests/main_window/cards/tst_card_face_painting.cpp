#include "CardFaceItem.h"
#include "TestSupport.h"
#include "WorkPool.h"

#include <QApplication>
#include <QGraphicsScene>
#include <QPainter>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace {

// A face with some detail to sample: stripes in a colour the test can change.
class StripedFace : public CardFaceItem
{
public:
    QColor colour = Qt::darkCyan;

protected:
    ContentPainter contentPainter() const override
    {
        return [colour = colour](QPainter *painter, const QRectF &face) {
            for (int i = 0; i < int(face.width()); i += 7)
                painter->fillRect(QRectF(i, 0, 3, face.height()), colour);
            painter->setPen(QPen(Qt::darkRed, 2));
            painter->drawLine(face.topLeft(), face.bottomRight());
        };
    }
};

// A face that notes the thread its content is painted on.
class ThreadNotingFace : public CardFaceItem
{
public:
    std::shared_ptr<std::atomic<QThread *>> paintedOn = std::make_shared<std::atomic<QThread *>>(nullptr);

protected:
    ContentPainter contentPainter() const override
    {
        return [paintedOn = paintedOn](QPainter *painter, const QRectF &face) {
            *paintedOn = QThread::currentThread();
            painter->drawText(face, Qt::AlignCenter, QStringLiteral("Notes"));
        };
    }
};

// Holds every thread of a pool until it goes away: a job started there meanwhile
// does not run. A holder gives up after a minute, which a test reads as the
// main thread having waited for the pool.
class HeldPool
{
public:
    explicit HeldPool(QThreadPool &pool) : m_pool(pool), m_threads(pool.maxThreadCount())
    {
        for (int i = 0; i < m_threads; ++i) {
            m_pool.start([state = m_state] {
                state->holding.release();
                if (!state->letGo.tryAcquire(1, 60000))
                    ++state->gaveUp;
            });
        }
        m_state->holding.acquire(m_threads);
    }
    ~HeldPool()
    {
        m_state->letGo.release(m_threads);
        m_pool.waitForDone();
    }
    int gaveUp() const { return m_state->gaveUp; }

private:
    struct State
    {
        QSemaphore holding;
        QSemaphore letGo;
        std::atomic<int> gaveUp = 0;
    };
    QThreadPool &m_pool;
    const int m_threads;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

QImage renderScene(QGraphicsScene &scene)
{
    QImage image(600, 700, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    scene.render(&painter, QRectF(image.rect()), QRectF(image.rect()));
    return image;
}

int largestDifference(const QImage &a, const QImage &b)
{
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto *lineA = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *lineB = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            largest =
                std::max({largest, std::abs(qRed(lineA[x]) - qRed(lineB[x])),
                          std::abs(qGreen(lineA[x]) - qGreen(lineB[x])), std::abs(qBlue(lineA[x]) - qBlue(lineB[x]))});
        }
    }
    return largest;
}

// What a face that has never been painted before shows in the same place.
QImage freshRendering(const StripedFace &like)
{
    QGraphicsScene scene(0, 0, 600, 700);
    auto *face = new StripedFace;
    face->colour = like.colour;
    face->setPos(like.pos());
    face->setScale(like.scale());
    face->setRotation(like.rotation());
    scene.addItem(face);
    return renderScene(scene);
}

} // namespace

class CardFacePaintingTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    // A resting face is drawn from a copy made for its place on the device; every
    // later change of place, turn, size or content must show as a fresh face would.
    void aRestingFaceLooksAsWhenFirstPainted()
    {
        QGraphicsScene scene(0, 0, 600, 700);
        auto *face = new StripedFace;
        face->setPos(300.4, 350.7);
        face->setScale(0.55);
        face->setRotation(-3.5);
        scene.addItem(face);

        const QImage first = renderScene(scene);
        for (int paint = 0; paint < 3; ++paint) // drawn from the copy from the second paint on
            QVERIFY2(largestDifference(renderScene(scene), first) <= 2, qPrintable(QString::number(paint)));

        const struct
        {
            const char *change;
            std::function<void()> apply;
        } changes[] = {
            {"moved by whole pixels", [&] { face->moveBy(-21, 13); }},
            {"moved by a fraction", [&] { face->moveBy(0.3, -0.45); }},
            {"turned", [&] { face->setRotation(4.0); }},
            {"scaled", [&] { face->setScale(0.6); }},
            {"new content",
             [&] {
                 face->colour = Qt::darkMagenta;
                 face->invalidate();
             }},
        };
        for (const auto &change : changes) {
            change.apply();
            const QImage expected = freshRendering(*face);
            for (int paint = 0; paint < 3; ++paint) {
                const int difference = largestDifference(renderScene(scene), expected);
                if (difference > 2)
                    QFAIL(qPrintable(QStringLiteral("%1, paint %2: differs by %3")
                                         .arg(QLatin1String(change.change))
                                         .arg(paint)
                                         .arg(difference)));
            }
        }
    }

    // A face resting on one place has its turned image made on the pool; once
    // it has come, the face is drawn from it and still looks as a fresh face.
    void aFaceTurnedOnThePoolLooksAsWhenFirstPainted()
    {
        QGraphicsScene scene(0, 0, 600, 700);
        auto *face = new StripedFace;
        face->setPos(280.3, 340.6);
        face->setScale(0.6);
        face->setRotation(5.5);
        scene.addItem(face);
        QSignalSpy prepared(face, &CardFaceItem::prepared);

        renderScene(scene);
        renderScene(scene); // seen resting: the pool turns it meanwhile
        QTRY_COMPARE(prepared.size(), 1);
        QVERIFY(face->isPreparedFor(face->deviceTransform({}), 1.0));
        QVERIFY(largestDifference(renderScene(scene), freshRendering(*face)) <= 2);
    }

    // A face behind the front one keeps showing its last image while the pool
    // paints its change; only the newest change is taken, however many came.
    void aDeferredFaceShowsItsLastImageUntilThePoolHasPaintedTheChange()
    {
        QGraphicsScene scene(0, 0, 600, 700);
        auto *face = new StripedFace;
        face->setPos(300, 350);
        face->setScale(0.55);
        face->setDeferredUpdates(true);
        scene.addItem(face);
        const QImage first = renderScene(scene);
        QVERIFY(face->isShownCurrent());

        for (const QColor colour : {QColor(Qt::darkMagenta), QColor(Qt::darkGreen)}) {
            face->colour = colour;
            face->invalidate();
            QVERIFY(largestDifference(renderScene(scene), first) <= 2);
            QVERIFY(!face->isShownCurrent());
            QVERIFY(face->isPreparingInBackground());
        }
        QTRY_VERIFY(face->isPrepared(1.0));
        QVERIFY(largestDifference(renderScene(scene), freshRendering(*face)) <= 2);
        QVERIFY(face->isShownCurrent());
        QVERIFY(!face->isPreparingInBackground());
    }

    // Faces hold text: they are painted on the pool only where the platform
    // paints text on any thread, and on the main thread where it does not,
    // without the pool (here held throughout).
    void facesArePaintedOffTheMainThreadOnlyWhereTextMayBe_data()
    {
        QTest::addColumn<bool>("textOnAnyThread");
        QTest::newRow("text on any thread") << true;
        QTest::newRow("text on the main thread only") << false;
    }
    void facesArePaintedOffTheMainThreadOnlyWhereTextMayBe()
    {
        QFETCH(bool, textOnAnyThread);
        CardFaceItem::setPaintsOnPoolForTest(textOnAnyThread);
        const auto platformAgain = qScopeGuard([] { CardFaceItem::setPaintsOnPoolForTest(std::nullopt); });
        QGraphicsScene scene(0, 0, 600, 700);
        auto *face = new ThreadNotingFace;
        face->setPos(300, 350);
        face->setRotation(-3.5);
        scene.addItem(face);
        QSignalSpy prepared(face, &CardFaceItem::prepared);
        std::optional<HeldPool> held;
        if (!textOnAnyThread)
            held.emplace(paintingPool());

        face->prepareInBackground(face->deviceTransform({}), 1.0);
        QVERIFY(face->isPreparingInBackground());
        if (!textOnAnyThread) // in a later turn, as from the pool, never within the call
            QCOMPARE(face->paintedOn->load(), nullptr);
        QVERIFY(prepared.wait());
        QVERIFY(face->isPreparedFor(face->deviceTransform({}), 1.0));
        QCOMPARE(face->paintedOn->load() == QThread::currentThread(), !textOnAnyThread);
        if (held)
            QCOMPARE(held->gaveUp(), 0);
    }
};

QTEST_MAIN(CardFacePaintingTest)
#include "tst_card_face_painting.moc"
