#include "BandedPainting.h"
#include "TestSupport.h"
#include "WorkPool.h"

#include <QImage>
#include <QPainter>
#include <QSemaphore>
#include <QTest>
#include <QThreadPool>
#include <functional>
#include <sys/mman.h>
#include <sys/resource.h>

// The program's painting is tuned on where Qt 6.4's raster engine draws: a
// blend of 96 rows or more drawn on any other thread is handed in parts to
// Qt's global pool while the drawing thread waits; on one of that pool's own
// threads it is drawn whole by that thread; a picture copied pixel for pixel
// without smooth sampling takes the quick blend, which never goes to the pool.
// These tests fail when a Qt version draws otherwise.
//
// What they observe: the picture is drawn into pages the process has never
// touched, and a fresh page is faulted in by the thread that first writes it.
// The drawing thread's own count of minor page faults therefore says how much
// of the picture it wrote itself, whatever the timing and the load.

namespace {

// One row of the destination is one page of memory.
constexpr int side = 1024;

// An image over anonymous pages that nothing has written yet (no huge pages,
// whose one fault would cover many rows).
class FreshImage
{
public:
    FreshImage()
    {
        m_memory = mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m_memory == MAP_FAILED)
            qFatal("No memory for a fresh image");
        madvise(m_memory, m_bytes, MADV_NOHUGEPAGE);
    }
    ~FreshImage() { munmap(m_memory, m_bytes); }
    FreshImage(const FreshImage &) = delete;
    FreshImage &operator=(const FreshImage &) = delete;

    QImage image() const
    {
        return QImage(static_cast<uchar *>(m_memory), side, side, side * 4, QImage::Format_ARGB32_Premultiplied);
    }
    long pages() const { return long(m_bytes / 4096); }

private:
    size_t m_bytes = size_t(side) * side * 4;
    void *m_memory = nullptr;
};

long pageFaultsOfThisThread()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// The share of the destination's pages that the thread running `draw` wrote itself.
double shareWrittenByDrawingThread(const std::function<void(QPainter &)> &draw)
{
    FreshImage fresh;
    QImage image = fresh.image();
    const long before = pageFaultsOfThisThread();
    {
        QPainter painter(&image);
        draw(painter);
    }
    return double(pageFaultsOfThisThread() - before) / double(fresh.pages());
}

QImage picture(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(40, 120, 200));
    return image;
}

} // namespace

class PaintingThreadsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    void theRasterEngineDrawsWhereThePaintingIsTunedFor()
    {
        const QImage smaller = picture(700, 700);
        const QImage whole = picture(side, side);
        const auto smoothScaled = [&](QPainter &painter) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRectF(0, 0, side, side), smaller);
        };
        const auto turned = [&](QPainter &painter) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.translate(side / 2.0, 0);
            painter.rotate(30);
            painter.drawImage(QPointF(0, 0), whole);
        };
        const auto throughBands = [](const std::function<void(QPainter &)> &place, const QImage &image) {
            return [place, image](QPainter &painter) {
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                place(painter);
                BandedPainting::drawImageInDeviceRows(painter, QPointF(0, 0), image);
            };
        };
        const auto scaleUp = [&](QPainter &painter) {
            painter.scale(qreal(side) / smaller.width(), qreal(side) / smaller.height());
        };
        const auto turn = [](QPainter &painter) {
            painter.translate(side / 2.0, 0);
            painter.rotate(30);
        };

        const struct
        {
            const char *draw;
            bool onPaintingPool;
            bool whole; // drawn whole by the drawing thread
            std::function<void(QPainter &)> paint;
        } cases[] = {
            {"a smooth-scaled picture on the main thread", false, false, smoothScaled},
            {"a turned picture on the main thread", false, false, turned},
            {"a translucent fill on the main thread", false, false,
             [](QPainter &painter) { painter.fillRect(QRect(0, 0, side, side), QColor(0, 200, 0, 128)); }},
            {"a picture copied pixel for pixel without smooth sampling on the main thread", false, true,
             [&](QPainter &painter) { painter.drawImage(QPointF(0, 0), whole); }},
            {"a picture copied pixel for pixel with smooth sampling asked for, through BandedPainting", false, true,
             [&](QPainter &painter) {
                 painter.setRenderHint(QPainter::SmoothPixmapTransform);
                 BandedPainting::drawImage(painter, QPointF(0, 0), whole);
             }},
            {"a scaled picture through BandedPainting on the main thread", false, true, throughBands(scaleUp, smaller)},
            {"a turned picture through BandedPainting on the main thread", false, true, throughBands(turn, whole)},
            {"a smooth-scaled picture on the painting pool", true, true, smoothScaled},
            {"a turned picture on the painting pool", true, true, turned},
        };
        for (const auto &drawn : cases) {
            double share = 0;
            if (drawn.onPaintingPool) {
                QSemaphore done;
                paintingPool().start([&] {
                    share = shareWrittenByDrawingThread(drawn.paint);
                    done.release();
                });
                done.acquire();
            } else {
                share = shareWrittenByDrawingThread(drawn.paint);
            }
            const bool asTuned = drawn.whole ? share >= 0.9 : share <= 0.5;
            QVERIFY2(asTuned,
                     qPrintable(
                         QStringLiteral("The drawing the program's painting is tuned on (Qt 6.4) changed under Qt %1: "
                                        "%2 had %3% of its rows written by its own thread, where Qt 6.4 writes %4. "
                                        "Revisit workPool() and paintingPool() (src/common/WorkPool.h), BandedPainting "
                                        "(src/widgets/BandedPainting.h) and CardFaceItem::prepareInBackground "
                                        "(src/main_window/cards/CardFaceItem.h).")
                             .arg(QLatin1String(qVersion()), QLatin1String(drawn.draw))
                             .arg(qRound(share * 100))
                             .arg(drawn.whole ? QStringLiteral("them all (the whole draw)")
                                              : QStringLiteral("few (the rest in parts on Qt's global pool)"))));
        }
    }
};

QTEST_MAIN(PaintingThreadsTest)
#include "tst_painting_threads.moc"
