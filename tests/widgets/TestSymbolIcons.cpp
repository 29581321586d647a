/*
 * Tests the SymbolIcons functions against the symbols the program asks for. Each symbol is painted
 * onto a transparent canvas, then its pixels are checked: ink must fall inside the target square
 * and nowhere else, in the requested colour. Filled-circle symbols must leave their mark as
 * transparent holes, and unknown names must draw nothing and give null pixmaps and icons. Pixmap
 * and icon sizes must follow the device pixel ratio, and the disabled state must fade. When
 * PLENWICK_SYMBOL_SHEET is set, the last test also saves a contact sheet of the symbols to that
 * path.
 */
#include "SymbolIcons.h"
#include "TestSupport.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QtTest>

namespace {

// The symbols the windows and the settings screens ask for.
const QStringList kUsedSymbols = {
    "plus",
    "chevron.down",
    "checkmark.circle.fill",
    "xmark.circle.fill",
    "photo",
    "photo.on.rectangle.angled",
    "square.and.arrow.down",
    "square.and.arrow.down.fill",
    "square.and.arrow.up",
    "person.circle",
    "person.2",
    "person.2.fill",
    "doc.on.doc",
    "key.fill",
    "icloud.and.arrow.up",
    "icloud.and.arrow.down",
    "gearshape",
    "info.circle",
    "trash",
};

QImage render(const QString &name, const QRectF &rect, QSize canvas = QSize(64, 64), QColor color = Qt::black)
{
    // Starting fully transparent means any nonzero alpha afterwards is ink that paint put there.
    QImage image(canvas, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    SymbolIcons::paint(painter, name, rect, color);
    return image;
}

int inkedPixels(const QImage &image, const QRect &area)
{
    // Bounds are inclusive because QRect::bottom() and right() are the last row and column, so a
    // 48x32 rect checks 1536 pixels.
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += qAlpha(image.pixel(x, y)) > 0;
    return count;
}

} // namespace

class TestSymbolIcons : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    void everyUsedSymbolDrawsInsideItsRect_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString &name : kUsedSymbols)
            QTest::newRow(qPrintable(name)) << name;
    }

    void everyUsedSymbolDrawsInsideItsRect()
    {
        QFETCH(QString, name);
        QVERIFY(SymbolIcons::has(name));
        // A wide rectangle: the symbol is centred as a square of the shorter side.
        const QRect box(8, 16, 48, 32);
        // The 48x32 box has a shorter side of 32, so the symbol's square spans x 16 to 47 and y 16
        // to 47.
        const QImage image = render(name, box, QSize(64, 64), QColor(200, 30, 40));
        // adjusted(8, 0, -8, 0) trims the box to exactly that 32x32 square.
        const int inside = inkedPixels(image, box.adjusted(8, 0, -8, 0));
        // The threshold is 32*32/20 = 51 pixels, about 5% of the square.
        QVERIFY2(inside > 32 * 32 / 20, qPrintable(QString("only %1 pixels drawn").arg(inside)));
        // Equal counts over the whole canvas mean no ink landed outside the square.
        QCOMPARE(inkedPixels(image, image.rect()), inside);
        // Drawn in the colour asked for.
        bool sawColour = false;
        // This needs one fully opaque pixel with the exact colour; antialiased edges are partly
        // transparent and would not match.
        for (int y = box.top(); y <= box.bottom() && !sawColour; ++y)
            for (int x = box.left(); x <= box.right() && !sawColour; ++x) {
                const QColor c = QColor::fromRgba(image.pixel(x, y));
                sawColour = c.alpha() == 255 && c.red() == 200 && c.green() == 30 && c.blue() == 40;
            }
        QVERIFY(sawColour);
    }

    void filledCirclesCutTheirMarkOut()
    {
        // The check and the cross are holes in the disc, so the background shows through.
        for (const QString &name : {QStringLiteral("checkmark.circle.fill"), QStringLiteral("xmark.circle.fill")}) {
            const QImage image = render(name, QRectF(0, 0, 96, 96), QSize(96, 96));
            // (48, 12) lies on the disc but above the mark, so it must be solid.
            QCOMPARE(qAlpha(image.pixel(48, 12)), 255); // disc, above the mark
            int holes = 0;
            // This counts transparent pixels within radius 30 of the centre (48, 48), which is
            // where the cut-out mark sits.
            for (int y = 18; y < 78; ++y)
                for (int x = 18; x < 78; ++x)
                    holes += (x - 48) * (x - 48) + (y - 48) * (y - 48) < 30 * 30 && qAlpha(image.pixel(x, y)) == 0;
            QVERIFY2(holes > 100, qPrintable(name));
        }
        // The filled gear must also have a transparent hole at its centre.
        QCOMPARE(qAlpha(render("gearshape.fill", QRectF(0, 0, 96, 96), QSize(96, 96)).pixel(48, 48)), 0);
    }

    void unknownNamesDrawNothing()
    {
        // An empty name, a missing name and a wrong-case name must all be rejected, so lookup is
        // case-sensitive.
        for (const QString &name : {QString(), QStringLiteral("no.such.symbol"), QStringLiteral("PLUS")}) {
            QVERIFY(!SymbolIcons::has(name));
            QCOMPARE(inkedPixels(render(name, QRectF(0, 0, 64, 64)), QRect(0, 0, 64, 64)), 0);
            QVERIFY(SymbolIcons::pixmap(name, 16, Qt::black).isNull());
            QVERIFY(SymbolIcons::icon(name).isNull());
        }
    }

    void pixmapsAndIconsScaleWithTheDevice()
    {
        const QPixmap pixmap = SymbolIcons::pixmap("plus", 16, Qt::black, 2.0);
        // A 16-pixel logical size at ratio 2.0 gives 32x32 physical pixels.
        QCOMPARE(pixmap.size(), QSize(32, 32));
        QCOMPARE(pixmap.devicePixelRatio(), 2.0);
        QVERIFY(inkedPixels(pixmap.toImage(), QRect(0, 0, 32, 32)) > 40);

        const QIcon icon = SymbolIcons::icon("gearshape", Qt::blue);
        QVERIFY(!icon.isNull());
        const QImage normal = icon.pixmap(QSize(24, 24), 1.0).toImage();
        QCOMPARE(normal.size(), QSize(24, 24));
        // At ratio 3.0, 24 logical pixels become 72x72 physical pixels.
        const QImage big = icon.pixmap(QSize(24, 24), 3.0).toImage();
        QCOMPARE(big.size(), QSize(72, 72));
        // Disabled icons are a faded version of the same shape.
        const QImage disabled = icon.pixmap(QSize(24, 24), 1.0, QIcon::Disabled).toImage();
        int maxNormal = 0, maxDisabled = 0;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x) {
                maxNormal = std::max(maxNormal, qAlpha(normal.pixel(x, y)));
                maxDisabled = std::max(maxDisabled, qAlpha(disabled.pixel(x, y)));
            }
        QCOMPARE(maxNormal, 255);
        // The disabled state must still show ink but stay below half opacity.
        QVERIFY(maxDisabled > 0 && maxDisabled < 128);

        const QString sheet = qEnvironmentVariable("PLENWICK_SYMBOL_SHEET");
        if (!sheet.isEmpty()) {
            // Contact sheet for eyeballing the artwork.
            QImage image(8 * 72, ((kUsedSymbols.size() + 12) / 8 + 1) * 72, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            int i = 0;
            for (const QString &name : kUsedSymbols
                     + QStringList{"checkmark", "xmark", "checkmark.circle", "xmark.circle", "person", "person.fill",
                                   "person.circle.fill", "icloud", "gearshape.fill", "info.circle.fill", "ellipsis",
                                   "doc.on.doc.fill", "square.and.arrow.up.fill"}) {
                // Cell i sits at column i%8 and row i/8, inset by 8 pixels with a 56-pixel square.
                SymbolIcons::paint(painter, name, QRectF((i % 8) * 72 + 8, (i / 8) * 72 + 8, 56, 56), Qt::black);
                ++i;
            }
            // The painter is ended so all drawing is finished before the image is saved.
            painter.end();
            image.save(sheet);
        }
    }
};

QTEST_MAIN(TestSymbolIcons)
#include "TestSymbolIcons.moc"
