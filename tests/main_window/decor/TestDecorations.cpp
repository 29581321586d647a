#include "BandedPainting.h"
#include "CloudDrift.h"
#include "CloudsBackground.h"
#include "CloudsViewModel.h"
#include "Decorations.h"
#include "FirstFrame.h"
#include "GrainNoise.h"
#include "ImageResources.h"
#include "Preferences.h"
#include "ProceduralGrainView.h"
#include "TestSupport.h"
#include "WorkPool.h"

#include <QCoreApplication>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSceneDragDropEvent>
#include <QGraphicsView>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

namespace {

// Switches the decorations on for one test (the test environment turns them off).
struct DecorationsOn
{
    DecorationsOn() { qunsetenv("PLENWICK_NO_DECORATIONS"); }
    ~DecorationsOn() { qputenv("PLENWICK_NO_DECORATIONS", "1"); }
};

// Clouds in a scene of the given size, on a clock the test sets.
struct CloudScene
{
    explicit CloudScene(const QSizeF &area) : scene(QRectF(QPointF(0, 0), area))
    {
        clouds->setClock([this] { return now; });
        scene.addItem(clouds);
    }
    // The clouds take the scene's size and their pictures are made.
    bool appear()
    {
        QSignalSpy ready(clouds, &CloudsBackground::picturesReady);
        clouds->setAreaSize(scene.sceneRect().size());
        return ready.wait();
    }

    // Grain over the clouds that ticks only when a test says so and follows the clouds' frames.
    ProceduralGrainView *addGrain()
    {
        auto *grain = new ProceduralGrainView;
        grain->setRegenerationInterval(std::chrono::hours(1));
        grain->setFollowsFrames(true);
        scene.addItem(grain);
        return grain;
    }
    // A frameless view of the scene at the scene's size, shown.
    std::unique_ptr<QGraphicsView> show()
    {
        auto view = std::make_unique<QGraphicsView>(&scene);
        view->setFrameShape(QFrame::NoFrame);
        view->resize(scene.sceneRect().size().toSize());
        view->show();
        return QTest::qWaitForWindowExposed(view.get()) ? std::move(view) : nullptr;
    }

    QGraphicsScene scene;
    CloudsBackground *clouds = new CloudsBackground;
    double now = 0;
};

// Counts the paint events of a widget and the area they cover.
class PaintWatcher : public QObject
{
public:
    explicit PaintWatcher(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;
    QRegion painted;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints;
            painted += static_cast<QPaintEvent *>(event)->region();
        }
        return false;
    }
};

// Records what reaches it through the decorations.
class Target : public QGraphicsRectItem
{
public:
    explicit Target(const QRectF &rect) : QGraphicsRectItem(rect) { setAcceptDrops(true); }
    int presses = 0;
    int drops = 0;

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent *event) override
    {
        ++presses;
        event->accept();
    }
    void dragEnterEvent(QGraphicsSceneDragDropEvent *event) override { event->acceptProposedAction(); }
    void dragMoveEvent(QGraphicsSceneDragDropEvent *event) override { event->acceptProposedAction(); }
    void dropEvent(QGraphicsSceneDragDropEvent *event) override
    {
        ++drops;
        event->acceptProposedAction();
    }
};

const CloudsViewModel::TimedCloud &cloudNamed(const CloudsBackground &clouds, const QString &name)
{
    for (const auto &cloud : clouds.model().clouds())
        if (cloud.name == name)
            return cloud;
    qFatal("no cloud %s", qPrintable(name));
}

} // namespace

class TestDecorations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    void switchFollowsEnvironmentAndSetting()
    {
        QVERIFY(!Decorations::enabled()); // the test environment
        DecorationsOn on;
        QVERIFY(Decorations::enabled());
        Preferences::open()->setValue("showDecorations", false);
        QVERIFY(!Decorations::enabled());
        Preferences::open()->remove("showDecorations");
        QVERIFY(Decorations::enabled());
    }

    void switchedOffItemsStayHiddenAndIdle()
    {
        QGraphicsScene scene;
        auto *clouds = new CloudsBackground;
        auto *grain = new ProceduralGrainView;
        grain->setRegenerationInterval(std::chrono::milliseconds(1));
        scene.addItem(clouds);
        scene.addItem(grain);
        clouds->setAreaSize({1000, 800});
        grain->setAreaSize({1000, 800});
        QVERIFY(!clouds->isVisible() && !grain->isVisible());
        QVERIFY(!clouds->drift(clouds->model().clouds().front().id));
        // A regeneration timer started by the sizes would tick before this later timer.
        bool later = false;
        QTimer::singleShot(std::chrono::milliseconds(1), Qt::PreciseTimer, &scene, [&later] { later = true; });
        QVERIFY(QTest::qWaitFor([&later] { return later; }));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(grain->renderRequests(), 0);
        QVERIFY(grain->noiseImage().isNull());
    }

    void imagesAreLookedUpByName()
    {
        for (int i = 1; i <= 8; ++i) {
            const QPixmap cloud = ImageResources::pixmap(QStringLiteral("Cloud_%1").arg(i));
            QVERIFY(!cloud.isNull());
            QCOMPARE(cloud.deviceIndependentSize(), QSizeF(300, 300));
        }
        QCOMPARE(ImageResources::pixmap("Logo").deviceIndependentSize(), QSizeF(360, 160));
        for (const QString &name :
             {QString(), QStringLiteral("Cloud_9"), QStringLiteral("../icons/x"), QStringLiteral("Logo.png")}) {
            QVERIFY(!ImageResources::has(name));
            QVERIFY(ImageResources::pixmap(name).isNull());
            QImage canvas(50, 50, QImage::Format_ARGB32_Premultiplied);
            canvas.fill(Qt::transparent);
            QPainter painter(&canvas);
            ImageResources::paint(painter, name, QRectF(0, 0, 50, 50));
            painter.end();
            QCOMPARE(canvas, [] {
                QImage e(50, 50, QImage::Format_ARGB32_Premultiplied);
                e.fill(Qt::transparent);
                return e;
            }());
        }
        // The logo keeps its aspect ratio: a tall box leaves bands above and below.
        QImage canvas(360, 400, QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        ImageResources::paint(painter, "Logo", QRectF(0, 0, 360, 400));
        painter.end();
        for (int x = 0; x < 360; ++x)
            QCOMPARE(qAlpha(canvas.pixel(x, 110)), 0);
    }

    void cloudTableIsInDrawingOrder()
    {
        const CloudsViewModel model;
        const QStringList names = {"Cloud_1", "Cloud_5", "Cloud_2", "Cloud_3",
                                   "Cloud_7", "Cloud_6", "Cloud_8", "Cloud_4"};
        const QList<qreal> offsets = {-400, -250, -100, -50, 10, 150, 350, 500};
        const QList<double> delays = {5, 20, 0, 14, 22, 18, 8, 16};
        QCOMPARE(int(model.clouds().size()), 8);
        QSet<QUuid> ids;
        for (int i = 0; i < 8; ++i) {
            const auto &cloud = model.clouds()[i];
            QCOMPARE(cloud.name, names[i]);
            QCOMPARE(cloud.yOffset, offsets[i]);
            QCOMPARE(cloud.initialDelay, delays[i]);
            ids.insert(cloud.id);
        }
        QCOMPARE(ids.size(), 8);
        QVERIFY(!ids.intersects(QSet<QUuid>{CloudsViewModel().clouds().front().id}));
    }

    void driftRounds_data()
    {
        QTest::addColumn<double>("elapsed");
        QTest::addColumn<bool>("placed");
        QTest::addColumn<qreal>("offset");
        // width 1000, delay 5, duration 40: rounds begin at 5, 45.1, 85.2, ...
        QTest::newRow("waiting") << 4.99 << false << 0.0;
        QTest::newRow("round starts at the left") << 5.0 << true << -800.0;
        QTest::newRow("still settling") << 5.005 << true << -800.0;
        QTest::newRow("half way") << 25.01 << true << 0.0;
        QTest::newRow("arrived") << 45.01 << true << 800.0;
        QTest::newRow("resting out of sight") << 45.09 << true << 800.0;
        QTest::newRow("second round jumps back") << 45.1 << true << -800.0;
        QTest::newRow("second round half way") << 65.11 << true << 0.0;
        QTest::newRow("tenth round quarter way") << 5 + 9 * 40.1 + 10.01 << true << -400.0;
    }

    void driftRounds()
    {
        QFETCH(double, elapsed);
        QFETCH(bool, placed);
        QFETCH(qreal, offset);
        const CloudDrift drift(1000, 300, 5, 40);
        QCOMPARE(drift.start(), -800.0);
        QCOMPARE(drift.end(), 800.0);
        const auto actual = drift.offsetAt(elapsed);
        QCOMPARE(actual.has_value(), placed);
        if (placed)
            QVERIFY2(std::abs(*actual - offset) < 0.01, qPrintable(QString::number(*actual)));
    }

    void cloudsFollowTheirPathsInTheScene()
    {
        DecorationsOn on;
        double now = 100.0;
        QGraphicsScene scene;
        auto *clouds = new CloudsBackground;
        clouds->setClock([&now] { return now; });
        scene.addItem(clouds);
        QVERIFY(clouds->isVisible());
        // The paths are fixed when the clouds appear: with the first area.
        QVERIFY(!clouds->drift(clouds->model().clouds().front().id));
        clouds->setAreaSize({1000, 800});

        const auto &first = cloudNamed(*clouds, "Cloud_2"); // delay 0
        const auto &last = cloudNamed(*clouds, "Cloud_7");  // delay 22
        for (const auto &cloud : clouds->model().clouds()) {
            const CloudDrift *drift = clouds->drift(cloud.id);
            QVERIFY(drift);
            QVERIFY(drift->duration() >= 35.0 && drift->duration() <= 50.0);
            QCOMPARE(drift->start(), -800.0);
            QCOMPARE(drift->end(), 800.0);
        }
        // Cloud_2 starts at once, the others wait out of sight at the start position.
        QCOMPARE(clouds->xOffset(first.id), std::optional<qreal>(-800.0));
        QVERIFY(!clouds->xOffset(last.id));
        const QRectF waiting = clouds->cloudRect(last.id);
        QCOMPARE(waiting, QRectF(-1000 / 2 - 300 + 500 - 150, 400 + 10 - 150, 300, 300));
        QVERIFY(!waiting.intersects(clouds->boundingRect()));

        // Ten seconds in, Cloud_2 has come a share of the way; Cloud_7 still waits.
        const double duration = clouds->drift(first.id)->duration();
        now += 10.0;
        clouds->updatePositions();
        const qreal travelled = -800 + 1600 * (10.0 - 0.01) / duration;
        QVERIFY(std::abs(*clouds->xOffset(first.id) - travelled) < 0.01);
        QCOMPARE(clouds->cloudRect(first.id).center(), QPointF(qRound(500 + travelled), 400 - 100));
        QVERIFY(!clouds->xOffset(last.id));

        // Widening keeps the started clouds' path (measured from the new centre);
        // a cloud not started yet waits at the new start position.
        clouds->setAreaSize({1600, 800});
        QVERIFY(std::abs(*clouds->xOffset(first.id) - travelled) < 0.01);
        QCOMPARE(clouds->cloudRect(first.id).center().x(), qRound(800 + travelled));
        QCOMPARE(clouds->cloudRect(last.id).center().x(), 800 - 800 - 300.0);
        now = 100.0 + 22.0;
        clouds->updatePositions();
        QCOMPARE(clouds->xOffset(last.id), std::optional<qreal>(-800.0));
        QCOMPARE(clouds->drift(last.id)->end(), 800.0);

        // Half way through its glide a cloud crosses the centre of the area.
        now = 100.0 + 22.0 + 0.01 + clouds->drift(last.id)->duration() / 2;
        clouds->updatePositions();
        QCOMPARE(clouds->cloudRect(last.id).center(), QPointF(800, 400 + 10));
        // A later round takes the same path from the start again.
        now = 100.0 + 22.0 + 3 * (clouds->drift(last.id)->duration() + 0.1);
        clouds->updatePositions();
        QCOMPARE(clouds->xOffset(last.id), std::optional<qreal>(-800.0));
    }

    void cloudsMoveOnTheirOwn()
    {
        DecorationsOn on;
        QGraphicsScene scene;
        auto *clouds = new CloudsBackground;
        scene.addItem(clouds);
        clouds->setAreaSize({400, 300});
        const QUuid id = cloudNamed(*clouds, "Cloud_2").id;
        const qreal startX = clouds->cloudRect(id).x();
        QTRY_VERIFY(clouds->cloudRect(id).x() > startX);
    }

    void cropSizes_data()
    {
        QTest::addColumn<QSizeF>("view");
        QTest::addColumn<qreal>("scale");
        QTest::addColumn<QSize>("crop");
        QTest::newRow("1000x800 at 2") << QSizeF(1000, 800) << 2.0 << QSize(2400, 2000);
        QTest::newRow("400x300 at 1") << QSizeF(400, 300) << 1.0 << QSize(2000, 2000);
        QTest::newRow("400x300 at 2") << QSizeF(400, 300) << 2.0 << QSize(2000, 2000);
        QTest::newRow("2560x1440 at 1") << QSizeF(2560, 1440) << 1.0 << QSize(3072, 2000);
    }

    void cropSizes()
    {
        QFETCH(QSizeF, view);
        QFETCH(qreal, scale);
        QFETCH(QSize, crop);
        QCOMPARE(GrainNoise::cropSize(view, scale), crop);
        QCOMPARE(ProceduralGrainView::backingScale(nullptr), 2.0);
    }

    void grainTextureHasTheRightLook()
    {
        const QSize size(400, 300);
        const QImage a = GrainNoise::render(size, QSize(2000, 2000), 0.15, 1);
        const QImage b = GrainNoise::render(size, QSize(2000, 2000), 0.15, 2);
        QCOMPARE(a.size(), size);
        QVERIFY(a != b);
        // Black with the darkening as alpha: at most 0.15, on average 0.15 x 1/4.
        const auto alphaStatistics = [](const QImage &image) {
            double sum = 0, squares = 0;
            int maximum = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QRgb p = image.pixel(x, y);
                    if (qRed(p) || qGreen(p) || qBlue(p))
                        return std::tuple(-1.0, -1.0, -1);
                    sum += qAlpha(p);
                    squares += qAlpha(p) * qAlpha(p);
                    maximum = std::max(maximum, qAlpha(p));
                }
            const double n = image.width() * image.height();
            return std::tuple(sum / n / 255.0, std::sqrt(squares / n - (sum / n) * (sum / n)), maximum);
        };
        const auto [mean, spread, maximum] = alphaStatistics(a);
        QVERIFY2(std::abs(mean - 0.15 * 0.25) < 0.002, qPrintable(QString::number(mean)));
        QVERIFY(maximum <= qCeil(0.15 * 255));

        // A small view gets many crop pixels on each of its pixels: a finer, fainter grain.
        const QImage wide = GrainNoise::render(size, QSize(480, 360), 0.15, 3); // a view of 2000 x 1500 scaled down
        const auto [wideMean, wideSpread, wideMaximum] = alphaStatistics(wide);
        QVERIFY(std::abs(wideMean - mean) < 0.002);
        QVERIFY(spread < wideSpread * 0.5);
        QVERIFY(wideMaximum > maximum);

        // A field with a margin is the view's grain all over: a window onto its far corner looks the same.
        const QImage field = GrainNoise::render(size, QSize(2000, 2000), 0.15, 4, 32);
        QCOMPARE(field.size(), size + QSize(32, 32));
        const auto [cornerMean, cornerSpread, cornerMaximum] = alphaStatistics(field.copy(QRect(QPoint(32, 32), size)));
        QVERIFY(std::abs(cornerMean - mean) < 0.002);
        QVERIFY(std::abs(cornerSpread - spread) < spread * 0.05);
        QVERIFY(cornerMaximum <= qCeil(0.15 * 255));
    }

    void cloudsLightenTheSkyLikeAScreenBlend()
    {
        DecorationsOn on;
        QGraphicsScene scene(0, 0, 600, 400);
        const QColor sky(0x87, 0xCE, 0xEB);
        scene.setBackgroundBrush(sky);
        auto *clouds = new CloudsBackground;
        QSignalSpy ready(clouds, &CloudsBackground::picturesReady);
        clouds->setClock([] { return 0.0; });
        scene.addItem(clouds);
        clouds->setAreaSize({600, 400});
        QVERIFY(ready.wait());
        // Cloud_2 half way through its first glide: its frame centred in the area.
        const QUuid id = cloudNamed(*clouds, "Cloud_2").id;
        clouds->setClock([&] { return 0.01 + clouds->drift(id)->duration() / 2; });
        clouds->updatePositions();
        const QRectF frame = clouds->cloudRect(id);
        QCOMPARE(frame.center(), QPointF(300, 200 - 100));

        QImage actual(600, 400, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&actual);
        scene.render(&painter, QRectF(0, 0, 600, 400), QRectF(0, 0, 600, 400));
        painter.end();

        // The pictures themselves (others have set off by now too), each
        // screen-blended at opacity 0.6 onto the sky.
        QImage expected(600, 400, QImage::Format_ARGB32_Premultiplied);
        expected.fill(sky);
        QPainter reference(&expected);
        reference.setRenderHint(QPainter::SmoothPixmapTransform);
        reference.setOpacity(CloudsBackground::cloudOpacity);
        reference.setCompositionMode(QPainter::CompositionMode_Screen);
        for (const auto &cloud : clouds->model().clouds())
            reference.drawPixmap(clouds->cloudRect(cloud.id), ImageResources::pixmap(cloud.name),
                                 QRectF(0, 0, 600, 600));
        reference.end();

        int lightened = 0;
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 600; ++x) {
                const QRgb a = actual.pixel(x, y), e = expected.pixel(x, y);
                QVERIFY2(std::abs(qRed(a) - qRed(e)) <= 2 && std::abs(qGreen(a) - qGreen(e)) <= 2
                             && std::abs(qBlue(a) - qBlue(e)) <= 2,
                         qPrintable(QString("at %1,%2: %3 vs %4").arg(x).arg(y).arg(a, 0, 16).arg(e, 0, 16)));
                lightened += qRed(a) > sky.red() + 20;
            }
        QVERIFY(lightened > 5000);
    }

    void bandedDrawingThroughARegionMatchesAPlainDraw_data()
    {
        QTest::addColumn<QRectF>("exposed");   // item coordinates; empty: everything
        QTest::addColumn<QRegion>("within");   // device pixels; empty: no limit
        QTest::addColumn<QRect>("clip");       // the painter's own clip; null: none
        QTest::addColumn<qreal>("turn");       // degrees
        QTest::addColumn<qreal>("scale");
        QTest::addColumn<bool>("smooth");     // smooth sampling and antialiasing asked for
        QTest::addColumn<bool>("deviceRows"); // drawn whole in bands of device rows
        const QRegion within = QRegion(30, 20, 90, 40) + QRegion(150, 100, 40, 90);
        const QRect clip(40, 10, 120, 150);
        QTest::newRow("everything") << QRectF() << QRegion() << QRect() << 0.0 << 1.0 << false << false;
        QTest::newRow("an exposed rect") << QRectF(13, 11, 100, 60) << QRegion() << QRect() << 0.0 << 1.0 << false
                                         << false;
        QTest::newRow("within a region") << QRectF() << within << QRect() << 0.0 << 1.0 << false << false;
        QTest::newRow("a clipped painter") << QRectF() << QRegion() << clip << 0.0 << 1.0 << false << false;
        QTest::newRow("a clipped painter, within") << QRectF() << within << clip << 0.0 << 1.0 << false << false;
        QTest::newRow("turned, within") << QRectF() << within << QRect() << 5.0 << 1.0 << false << false;
        QTest::newRow("turned") << QRectF() << QRegion() << QRect() << 5.0 << 1.0 << false << false;
        // Pixel for pixel the copy leaves smooth sampling aside: the same pixels.
        QTest::newRow("smooth, pixel for pixel") << QRectF() << QRegion() << QRect() << 0.0 << 1.0 << true << false;
        QTest::newRow("smooth, pixel for pixel, within") << QRectF() << within << clip << 0.0 << 1.0 << true << false;
        // Sampled whole: no seam where one band of rows meets the next.
        QTest::newRow("device rows, turned and scaled")
            << QRectF() << QRegion() << QRect() << 7.0 << 1.3 << true << true;
        QTest::newRow("device rows, clipped") << QRectF() << QRegion() << clip << 5.0 << 1.0 << true << true;
        QTest::newRow("device rows, pixel for pixel") << QRectF() << QRegion() << clip << 0.0 << 1.0 << true << true;
    }

    void bandedDrawingThroughARegionMatchesAPlainDraw()
    {
        // A picture with alpha, drawn into a widget whose paint event covers
        // several rectangles: each pixel drawn as a plain drawImage under the
        // same limits draws it, and no other.
        QFETCH(QRectF, exposed);
        QFETCH(QRegion, within);
        QFETCH(QRect, clip);
        QFETCH(qreal, turn);
        QFETCH(qreal, scale);
        QFETCH(bool, smooth);
        QFETCH(bool, deviceRows);
        QImage picture(230, 170, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixel(x, y, qPremultiply(qRgba(x % 256, y % 256, (x * y) % 256, (x + 2 * y) % 256)));
        class Canvas : public QWidget
        {
        public:
            QImage picture;
            bool banded = true;
            QRectF exposed;
            QRegion within;
            QRect clip;
            qreal turn = 0;
            qreal scale = 1;
            bool smooth = false;
            bool deviceRows = false;
            void paintEvent(QPaintEvent *) override
            {
                QPainter painter(this);
                painter.fillRect(rect(), QColor(0x87, 0xCE, 0xEB));
                painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
                painter.setRenderHint(QPainter::Antialiasing, smooth);
                if (!banded && !within.isEmpty())
                    painter.setClipRegion(within);
                painter.translate(7, 5);
                painter.rotate(turn);
                painter.scale(scale, scale);
                if (!clip.isNull())
                    painter.setClipRect(clip, Qt::IntersectClip);
                if (!banded)
                    painter.drawImage(QPointF(13, 11), picture);
                else if (deviceRows)
                    BandedPainting::drawImageInDeviceRows(painter, QPointF(13, 11), picture);
                else if (!within.isEmpty())
                    BandedPainting::drawImageWithin(painter, QPointF(13, 11), picture, within);
                else
                    BandedPainting::drawImage(painter, QPointF(13, 11), picture, exposed);
            }
        };
        // Starting at the widget's corner, so that render() puts it where it is.
        const QRegion region = QRegion(0, 0, 110, 55) + QRegion(60, 40, 150, 30) + QRegion(150, 120, 60, 80);
        auto render = [&](bool banded) {
            Canvas canvas;
            canvas.picture = picture;
            canvas.banded = banded;
            canvas.exposed = exposed;
            canvas.within = within;
            canvas.clip = clip;
            canvas.turn = turn;
            canvas.scale = scale;
            canvas.smooth = smooth;
            canvas.deviceRows = deviceRows;
            canvas.resize(260, 200);
            QImage image(canvas.size(), QImage::Format_RGB32);
            image.fill(Qt::black);
            canvas.render(&image, QPoint(), region);
            return image;
        };
        const QImage plain = render(false);
        const QImage banded = render(true);
        // An exposed rect limits what is drawn, never more.
        const QRect inside = exposed.isEmpty() ? banded.rect() : exposed.translated(7, 5).toAlignedRect();
        // Whole pictures in bands of device rows may round an antialiased edge
        // pixel by one where the edge crosses from one band into the next.
        const int tolerance = deviceRows ? 1 : 0;
        int differing = 0;
        for (int y = 0; y < plain.height(); ++y)
            for (int x = 0; x < plain.width(); ++x) {
                const QRgb a = banded.pixel(x, y), e = plain.pixel(x, y);
                differing += inside.contains(x, y)
                    && (std::abs(qRed(a) - qRed(e)) > tolerance || std::abs(qGreen(a) - qGreen(e)) > tolerance
                        || std::abs(qBlue(a) - qBlue(e)) > tolerance);
            }
        QCOMPARE(differing, 0);
    }

    void cloudsBehindOpaqueCardsRepaintNothingThere()
    {
        DecorationsOn on;
        CloudScene set({1000, 800});
        auto &[scene, clouds, now] = set;
        const QRect card(300, 150, 400, 500);
        clouds->setOccluders([&] { return QList<QRect>{card}; });
        QVERIFY(set.appear());
        // Cloud_2 (no start delay) right behind the card: its frame at the centre.
        const QUuid id = cloudNamed(*clouds, "Cloud_2").id;
        now = 0.01 + clouds->drift(id)->duration() / 2;
        clouds->updatePositions();
        QCOMPARE(clouds->cloudRect(id).center(), QPointF(500, 400 - 100));

        // A connection to changed() makes the scene report every repainted
        // rectangle (those still pending from the set-up go first).
        QList<QRectF> repainted;
        connect(&scene, &QGraphicsScene::changed, this, [&](const QList<QRectF> &rects) { repainted += rects; });
        // The scene takes in its dirty items on one posted call and reports them on the next.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents();
        repainted.clear();
        now += 0.5; // about 20 points further
        clouds->updatePositions();
        QTRY_VERIFY(!repainted.isEmpty());
        QRegion region;
        for (const QRectF &rect : std::as_const(repainted))
            region += rect.toAlignedRect();
        QVERIFY(!region.intersects(card.adjusted(1, 1, -1, -1)));
        // The cloud's edges beyond the card are repainted.
        QVERIFY(region.intersects(QRect(0, 0, 300, 800)) || region.intersects(QRect(700, 0, 300, 800))
                || region.intersects(QRect(0, 0, 1000, 150)));
    }

    void decorationsWaitForTheFirstFrame()
    {
        DecorationsOn on;
        FirstFrame::expect();
        QGraphicsScene scene;
        auto *clouds = new CloudsBackground;
        auto *grain = new ProceduralGrainView;
        grain->setRegenerationInterval(std::chrono::hours(1));
        scene.addItem(clouds);
        scene.addItem(grain);
        QSignalSpy ready(clouds, &CloudsBackground::picturesReady);
        QSignalSpy swapped(grain, &ProceduralGrainView::noiseImageChanged);
        grain->setAreaSize({400, 300});
        grain->setAreaSize({500, 300}); // would render at once
        // Pictures prepared before the frame would be finished on the workers by now, and reported.
        workPool().waitForDone();
        QCoreApplication::sendPostedEvents();
        const qsizetype readyBefore = ready.count();
        const int rendersBefore = grain->renderRequests();
        // The frame comes before any check can leave the test.
        FirstFrame::shown();
        QCOMPARE(readyBefore, 0);
        QCOMPARE(rendersBefore, 0);
        QTRY_COMPARE(ready.count(), 1);
        QTRY_COMPARE(swapped.count(), 1);
        QCOMPARE(grain->noiseImage().deviceIndependentSize(), QSizeF(500, 300));
        // Once shown, nothing waits any more.
        QVERIFY(!FirstFrame::isPending());
        bool ranAtOnce = false;
        FirstFrame::whenShown(&scene, [&ranAtOnce] { ranAtOnce = true; });
        QVERIFY(ranAtOnce);
    }

    void grainRendersOnTheTimerAndOnResize()
    {
        DecorationsOn on;
        QGraphicsScene scene;
        auto *grain = new ProceduralGrainView;
        grain->setRegenerationInterval(std::chrono::hours(1)); // no tick during the first part
        scene.addItem(grain);
        QSignalSpy swapped(grain, &ProceduralGrainView::noiseImageChanged);

        grain->setAreaSize({400, 300});
        QCOMPARE(grain->currentSize(), QSizeF(400, 300));
        QCOMPARE(grain->renderRequests(), 0); // nothing before the first tick
        QVERIFY(grain->noiseImage().isNull());

        grain->setAreaSize({500, 300});
        QCOMPARE(grain->renderRequests(), 1); // a new size renders at once
        QVERIFY(swapped.wait());
        const qreal scale = ProceduralGrainView::backingScale(QGuiApplication::primaryScreen());
        QCOMPARE(grain->noiseImage().deviceIndependentSize(), QSizeF(500, 300));
        QCOMPARE(grain->noiseImage().size(), QSize(qCeil(500 * scale), qCeil(300 * scale)));
        grain->setAreaSize({500, 300});
        QCOMPARE(grain->renderRequests(), 1); // the same size renders nothing more

        // Resizes faster than the worker: the newest size wins in the end.
        grain->setAreaSize({520, 300});
        grain->setAreaSize({540, 310});
        grain->setAreaSize({560, 320});
        QTRY_COMPARE(grain->noiseImage().deviceIndependentSize(), QSizeF(560, 320));

        // With a short period the texture keeps changing.
        auto *ticking = new ProceduralGrainView;
        ticking->setRegenerationInterval(std::chrono::milliseconds(10));
        scene.addItem(ticking);
        QList<QPoint> offsets;
        QList<QImage> textures;
        connect(ticking, &ProceduralGrainView::noiseImageChanged, this, [&] {
            offsets.append(ticking->noiseOffset());
            textures.append(ticking->noiseImage());
        });
        ticking->setAreaSize({200, 100});
        QTRY_VERIFY(offsets.size() >= 4);
        // One field for the size; every tick shows another window onto it, far
        // enough from the last that the grain changes rather than slides.
        QCOMPARE(ticking->fieldRenderings(), 1);
        for (qsizetype i = 1; i < offsets.size(); ++i) {
            const QPoint jump = offsets[i] - offsets[i - 1];
            QVERIFY2(std::max(std::abs(jump.x()), std::abs(jump.y())) >= ProceduralGrainView::minimumJump,
                     qPrintable(QStringLiteral("%1, %2").arg(jump.x()).arg(jump.y())));
            QCOMPARE(textures[i].size(), textures[0].size());
            QVERIFY(textures[i] != textures[i - 1]);
        }
        // A new size makes a new field.
        ticking->setAreaSize({220, 100});
        QTRY_COMPARE(ticking->noiseImage().deviceIndependentSize(), QSizeF(220, 100));
        QCOMPARE(ticking->fieldRenderings(), 2);
    }

    // While nothing but the clouds move, a frame repaints around the clouds that
    // moved, not the whole view.
    void anIdleFrameRepaintsOnlyAroundTheMovingClouds()
    {
        DecorationsOn on;
        CloudScene set({1000, 800});
        auto &[scene, clouds, now] = set;
        ProceduralGrainView *grain = set.addGrain();
        QVERIFY(set.appear());
        grain->setAreaSize({900, 800});
        grain->setAreaSize({1000, 800}); // a new size renders at once
        QTRY_VERIFY(!grain->noiseImage().isNull());
        const auto view = set.show();
        QVERIFY(view);
        view->setViewportUpdateMode(QGraphicsView::SmartViewportUpdate); // as the window's view
        // Cloud_2 (no start delay) and Cloud_1 (5 s) in sight, the others still waiting.
        const QUuid id = cloudNamed(*clouds, "Cloud_2").id;
        now = 6.0 + clouds->drift(id)->duration() / 4;
        clouds->updatePositions();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents();
        QTest::qWait(0);

        PaintWatcher watcher(view->viewport());
        QRegion frames;
        for (const auto &cloud : clouds->model().clouds())
            frames += clouds->cloudRect(cloud.id).toAlignedRect().adjusted(-2, -2, 2, 2);
        now += 0.06;
        clouds->updatePositions();
        grain->frameTicked(); // no new texture waits: nothing more to repaint
        for (const auto &cloud : clouds->model().clouds())
            frames += clouds->cloudRect(cloud.id).toAlignedRect().adjusted(-2, -2, 2, 2);
        QVERIFY(frames.intersected(view->viewport()->rect()) != QRegion(view->viewport()->rect()));
        QTRY_VERIFY(watcher.paints >= 1);
        QVERIFY(!watcher.painted.isEmpty());
        // Within the clouds' frames before and after the move (with a little slack
        // for the view's rounding), and far from the whole view.
        QVERIFY((watcher.painted - frames).isEmpty());
        qint64 painted = 0;
        for (const QRect &rect : watcher.painted)
            painted += qint64(rect.width()) * rect.height();
        QVERIFY2(painted < 1000 * 800 / 4, qPrintable(QString::number(painted)));
    }

    // A texture made while the clouds move waits for their next frame, so that
    // the window repaints once for both; without a frame it shows all the same.
    void aNewGrainTextureJoinsTheCloudsNextFrame()
    {
        DecorationsOn on;
        CloudScene set({400, 300});
        auto &[scene, clouds, now] = set;
        ProceduralGrainView *grain = set.addGrain();
        grain->setPresentationWait(std::chrono::hours(1));
        grain->setAreaSize({300, 200});
        QVERIFY(set.appear());
        const auto view = set.show();
        QVERIFY(view);
        // Cloud_2 (no start delay) in the middle of the view.
        now = 0.01 + clouds->drift(cloudNamed(*clouds, "Cloud_2").id)->duration() / 2;
        clouds->updatePositions();

        grain->setAreaSize({400, 300}); // a new size renders at once
        QTRY_VERIFY(grain->hasWaitingTexture());
        QVERIFY(grain->noiseImage().isNull());
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents();
        PaintWatcher watcher(view->viewport());
        // One frame: the clouds move and the texture joins them.
        now += 0.5;
        clouds->updatePositions();
        grain->frameTicked();
        QCOMPARE(grain->noiseImage().deviceIndependentSize(), QSizeF(400, 300));
        QVERIFY(!grain->hasWaitingTexture());
        QTRY_COMPARE(watcher.paints, 1);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(watcher.paints, 1);
        QCOMPARE(watcher.painted, QRegion(view->viewport()->rect()));

        // No frame comes: the texture shows after the wait.
        QSignalSpy swapped(grain, &ProceduralGrainView::noiseImageChanged);
        grain->setPresentationWait(std::chrono::milliseconds(1));
        grain->setAreaSize({400, 280});
        QVERIFY(swapped.wait());
        QCOMPARE(grain->noiseImage().deviceIndependentSize(), QSizeF(400, 280));
    }

    // Following the clouds' frames, the grain counts its period on them: the
    // frame at a due time brings the new texture within that frame, frames in
    // between bring none, and the grain's own timer stands in only when no
    // frames come.
    void grainTicksWithTheFrames()
    {
        DecorationsOn on;
        QGraphicsScene scene(0, 0, 400, 300);
        auto *grain = new ProceduralGrainView;
        double now = 0;
        grain->setClock([&now] { return now; });
        grain->setRegenerationInterval(std::chrono::hours(1)); // on the test's clock only
        grain->setFollowsFrames(true);
        scene.addItem(grain);
        QSignalSpy swapped(grain, &ProceduralGrainView::noiseImageChanged);
        grain->setAreaSize({400, 300});
        const double period = 3600;

        now = period / 2;
        grain->frameTicked();
        QCOMPARE(grain->renderRequests(), 0);
        // Half a frame early is on time; the first field is made on the worker and joins a later frame.
        now = period - 0.02;
        grain->frameTicked();
        QCOMPARE(grain->renderRequests(), 1);
        QTRY_VERIFY(grain->hasWaitingTexture());
        QCOMPARE(swapped.count(), 0);
        now = period + 0.06;
        grain->frameTicked();
        QCOMPARE(swapped.count(), 1);
        QCOMPARE(grain->renderRequests(), 1);
        const QPoint first = grain->noiseOffset();

        // The next due time keeps to the period, not to the late frame.
        now = 2 * period - 0.04;
        grain->frameTicked();
        QCOMPARE(grain->renderRequests(), 1);
        now = 2 * period - 0.01;
        grain->frameTicked();
        QCOMPARE(grain->renderRequests(), 2);
        QCOMPARE(swapped.count(), 2); // shown in this very frame
        QVERIFY(grain->noiseOffset() != first);
        QCOMPARE(grain->fieldRenderings(), 1);

        // No frames come: the timer ticks instead, and shows at once.
        grain->setRegenerationInterval(std::chrono::milliseconds(10));
        grain->setPresentationWait(std::chrono::milliseconds(1));
        grain->setFollowsFrames(true);
        QVERIFY(swapped.wait());
        QCOMPARE(grain->renderRequests(), 3);
        QVERIFY(!grain->hasWaitingTexture());
    }

    void clicksAndDropsPassThrough()
    {
        DecorationsOn on;
        QGraphicsScene scene(0, 0, 800, 600);
        auto *target = new Target(QRectF(0, 0, 800, 600));
        scene.addItem(target);
        auto *clouds = new CloudsBackground;
        clouds->setZValue(-100);
        auto *grain = new ProceduralGrainView;
        grain->setZValue(100);
        scene.addItem(clouds);
        scene.addItem(grain);
        clouds->setAreaSize({800, 600});
        grain->setAreaSize({800, 600});
        // A cloud drawn above the target, as the grain is, right where the click goes.
        auto *overTarget = new CloudsBackground;
        QSignalSpy ready(overTarget, &CloudsBackground::picturesReady);
        overTarget->setZValue(50);
        overTarget->setClock([] { return 0.0; });
        scene.addItem(overTarget);
        overTarget->setAreaSize({800, 600});
        QVERIFY(ready.wait());
        const QUuid first = cloudNamed(*overTarget, "Cloud_2").id;
        overTarget->setClock([&] { return 0.01 + overTarget->drift(first)->duration() / 2; });
        overTarget->updatePositions();
        QCOMPARE(overTarget->cloudRect(first).center(), QPointF(400, 200));
        const int itemsAtClick = scene.items(QPointF(400, 200)).size();
        QVERIFY(itemsAtClick >= 4); // grain, cloud, target, clouds below

        QGraphicsView view(&scene);
        view.resize(820, 620);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QPoint at = view.mapFromScene(QPointF(400, 200));
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(target->presses, 1);

        QMimeData mime;
        mime.setText("week");
        for (auto type : {QEvent::GraphicsSceneDragMove, QEvent::GraphicsSceneDrop}) {
            QGraphicsSceneDragDropEvent event(type);
            event.setScenePos(QPointF(400, 200));
            event.setMimeData(&mime);
            event.setPossibleActions(Qt::CopyAction);
            event.setProposedAction(Qt::CopyAction);
            event.setButtons(Qt::LeftButton);
            QCoreApplication::sendEvent(&scene, &event);
        }
        QCOMPARE(target->drops, 1);
    }
};

QTEST_MAIN(TestDecorations)
#include "TestDecorations.moc"
