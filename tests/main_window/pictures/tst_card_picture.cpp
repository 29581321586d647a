/*
 * Checks how card pictures are read, turned, converted and decoded small for display, and how the
 * picture cache schedules and hands back those display copies. Test pictures are built in memory:
 * a red and blue halves image is encoded as JPEG or PNG, then EXIF or other APP1 blocks may be
 * spliced in after the start marker. They are then fed to the file readers, to the base64 decoders
 * or to the JPEG decoder that works without the image reader. The results are compared with each
 * other or sampled for colour. The cache tests drive the cache through its signals and through the
 * launch picture that is offered to the cache type before any cache is made.
 */
#include "CardPicture.h"
#include "CardPictureCache.h"
#include "JpegDisplayDecoding.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QPainter>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <future>
#include <thread>

using namespace CardPicture;

namespace {

// A picture whose left half is red and right half blue.
QImage halves(int width, int height)
{
    // RGB32 has no alpha channel. The right half starts at width / 2 and takes width - width / 2
    // columns, so an odd width still fills every column: for width 5, red gets 2 columns and blue
    // gets 3.
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height, Qt::red);
    painter.fillRect(width / 2, 0, width - width / 2, height, Qt::blue);
    return image;
}

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // Quality 95 keeps the lossy colours close enough for near() to recognise red and blue after
    // decoding.
    writer.setQuality(95);
    writer.write(image);
    return bytes;
}

// The same JPEG with an EXIF block giving the orientation (6: a quarter turn
// clockwise), big- or little-endian.
QByteArray withExifOrientation(const QByteArray &jpeg, int orientation = 6, bool bigEndian = true)
{
    const char value = char(orientation);
    const QByteArray exif = bigEndian ? QByteArray("Exif\0\0", 6) + QByteArray("MM\x00\x2A\x00\x00\x00\x08", 8)
            + QByteArray("\x00\x01", 2) + QByteArray("\x01\x12\x00\x03\x00\x00\x00\x01\x00", 9) + value
            + QByteArray("\x00\x00", 2) + QByteArray("\x00\x00\x00\x00", 4)
                                      : QByteArray("Exif\0\0", 6) + QByteArray("II\x2A\x00\x08\x00\x00\x00", 8)
            + QByteArray("\x01\x00", 2) + QByteArray("\x12\x01\x03\x00\x01\x00\x00\x00", 8) + value
            + QByteArray("\x00\x00\x00", 3) + QByteArray("\x00\x00\x00\x00", 4);
    QByteArray segment("\xFF\xE1", 2);
    // A JPEG segment length counts its own two length bytes but not the marker. The EXIF payload
    // built above is 32 bytes in either byte order, so the length is 34 and is written high byte
    // first as 0x00 then 0x22.
    const int length = int(exif.size()) + 2;
    segment.append(char(length >> 8)).append(char(length & 0xFF)).append(exif);
    // The first two bytes are the start-of-image marker, so the new segment is placed directly
    // after it, ahead of every block of the original file.
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// The JPEG with APP1 blocks of these payloads after its start marker.
QByteArray withApp1Blocks(const QByteArray &jpeg, const QList<QByteArray> &payloads)
{
    QByteArray blocks;
    for (const QByteArray &payload : payloads) {
        const int length = int(payload.size()) + 2;
        // Each block gets its own marker and a length that counts the payload plus two, written
        // high byte first. A payload larger than 65533 bytes would not fit in the length field.
        blocks.append("\xFF\xE1", 2).append(char(length >> 8)).append(char(length & 0xFF)).append(payload);
    }
    return jpeg.left(2) + blocks + jpeg.mid(2);
}

QString writeFile(const QString &dir, const QString &name, const QByteArray &bytes)
{
    // The joined path is returned whatever the open and write did, so callers can hand it straight
    // to the reader under test.
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

bool near(QColor a, QColor b, int tolerance = 24)
{
    // Each channel is compared on its own, with a default tolerance of 24 per channel. This
    // absorbs JPEG rounding while still telling red, blue, green and white apart.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

// Each test is a private slot run by QTest in declaration order. Each _data slot supplies rows to
// the slot of the same name without the suffix.
class CardPictureTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before all tests so that every test sees the same pinned environment.
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    void exifOrientationIsApplied();
    void conversionFlattensOntoWhiteInSrgbAtQuality80();
    void otherColourSpacesAreConvertedToSrgb();
    void filesAreJudgedByContent_data();
    void filesAreJudgedByContent();
    void displayCopiesAreDecodedSmall();
    void strictBase64_data();
    void strictBase64();
    void displayCopiesDecodeStraightFromTheText();
    void jpegsDecodeAsTheImageReaderDecodesThem_data();
    void jpegsDecodeAsTheImageReaderDecodesThem();
    void jpegsTooLargeToHoldAreNotRead();
    void cacheDecodesOffTheMainThreadOnce();
    void cacheTakesTheLaunchPictureForItsCardOnly();
    void cacheWaitsForTheLaunchPictureOnlyWhenAsked();
    void cacheReportsUndecodablePictures();
};

void CardPictureTest::exifOrientationIsApplied()
{
    const QByteArray rotated = withExifOrientation(encoded(halves(40, 20), "jpeg"));

    // The 40 x 20 source turns into 20 x 40, so width and height swap.
    const Decoded full = decode(rotated);
    QVERIFY(!full.image.isNull());
    QCOMPARE(full.image.size(), QSize(20, 40));
    // A quarter turn clockwise puts the red half on top.
    QVERIFY(near(full.image.pixelColor(10, 5), Qt::red));
    // Points (10, 5) and (10, 35) lie in the top and bottom halves of the turned 20 x 40 image.
    QVERIFY(near(full.image.pixelColor(10, 35), Qt::blue));

    // The display copy is decoded small and turned the same way.
    const QImage display = decodeForDisplay(rotated, QSize(10, 20));
    // The cover size already has the turned aspect ratio, so the display copy comes out exactly 10
    // x 20.
    QCOMPARE(display.size(), QSize(10, 20));
    QVERIFY(near(display.pixelColor(5, 2), Qt::red));

    // Stored pictures carry no orientation any more: the conversion turns the pixels.
    auto dir = PlenwickTest::makeTempDir();
    const Converted converted = convertFile(writeFile(dir->path(), "turned.jpg", rotated), QSize(20, 40));
    // The stored JPEG is compared without any orientation handling of its own. It can only show
    // red on top if the conversion rotated the pixels themselves.
    QCOMPARE(converted.problem, Problem::None);
    const QImage stored = QImage::fromData(converted.jpeg);
    QCOMPARE(stored.size(), QSize(20, 40));
    QVERIFY(near(stored.pixelColor(10, 5), Qt::red));
}

void CardPictureTest::conversionFlattensOntoWhiteInSrgbAtQuality80()
{
    QImage transparent(32, 32, QImage::Format_ARGB32);
    transparent.fill(Qt::transparent);
    // Only the left 16 columns get opaque green. The right half stays fully transparent, which is
    // the area the flattening has to turn white.
    QPainter(&transparent).fillRect(0, 0, 16, 32, QColor(0, 128, 0));
    auto dir = PlenwickTest::makeTempDir();
    const QString path = writeFile(dir->path(), "logo.png", encoded(transparent, "png"));

    const Converted converted = convertFile(path, QSize(16, 16));
    QCOMPARE(converted.problem, Problem::None);
    QVERIFY(converted.jpeg.startsWith("\xFF\xD8"));
    const QImage stored = QImage::fromData(converted.jpeg, "JPEG");
    // Column 28 is in the formerly transparent half. It is sampled from the full 32 x 32 stored
    // picture, not from the 16 x 16 display copy.
    QVERIFY(near(stored.pixelColor(28, 16), Qt::white));
    QVERIFY(near(stored.pixelColor(4, 16), QColor(0, 128, 0)));
    QCOMPARE(stored.colorSpace(), QColorSpace(QColorSpace::SRgb));
    QVERIFY(!stored.hasAlphaChannel());
    // Exactly the writer's quality-80 output of the prepared picture.
    QCOMPARE(converted.jpeg, encodeJpeg(prepared(decode(encoded(transparent, "png")).image), 80));
    // The inequality at quality 95 shows that the quality setting really changes the bytes, so the
    // equality above cannot hold by accident.
    QVERIFY(converted.jpeg != encodeJpeg(prepared(decode(encoded(transparent, "png")).image), 95));
    QCOMPARE(converted.display.size(), QSize(16, 16));
}

void CardPictureTest::otherColourSpacesAreConvertedToSrgb()
{
    QImage p3(8, 8, QImage::Format_RGB32);
    p3.fill(QColor(255, 0, 0));
    p3.setColorSpace(QColorSpace(QColorSpace::DisplayP3));

    const QImage result = prepared(p3);
    QCOMPARE(result.colorSpace(), QColorSpace(QColorSpace::SRgb));
    // Display P3 red lies outside sRGB: it lands on the sRGB primary, with the
    // other channels pushed out of range, not as the same numbers relabelled.
    const QImage back = result.convertedToColorSpace(QColorSpace(QColorSpace::DisplayP3));
    // Converting back to Display P3 would give the same pure red if prepared() had kept the
    // numbers and only changed the label. A green above 10 or a red below 250 proves the colours
    // were actually converted.
    QVERIFY(back.pixelColor(0, 0).green() > 10 || back.pixelColor(0, 0).red() < 250);

    QImage midP3(8, 8, QImage::Format_RGB32);
    midP3.fill(QColor(120, 160, 60));
    midP3.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    const QColor converted = prepared(midP3).pixelColor(0, 0);
    // An in-gamut colour must change its numbers but stay within 40 per channel, so the conversion
    // can be neither a relabel nor a gross distortion.
    QVERIFY(converted != QColor(120, 160, 60));
    QVERIFY(near(converted, QColor(120, 160, 60), 40));
}

void CardPictureTest::filesAreJudgedByContent_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    // The Problem value is carried as an int in each row and compared as an int in the test.
    QTest::addColumn<int>("problem");

    // The first two rows show that the suffix is ignored in both directions: a PNG named .jpg and
    // a JPEG with no suffix both read without a problem.
    QTest::newRow("PNG named .jpg") << "photo.jpg" << encoded(halves(8, 8), "png") << int(Problem::None);
    QTest::newRow("JPEG without suffix") << "photo" << encoded(halves(8, 8), "jpeg") << int(Problem::None);
    QTest::newRow("text named .png") << "notes.png" << QByteArray("just some words\n") << int(Problem::NotAPicture);
    // A header the reader does not accept, padded with 200 filler bytes, counts as NotAPicture,
    // the same as plain text.
    QTest::newRow("HEIC") << "IMG_0001.HEIC"
                          << QByteArray("\x00\x00\x00\x18"
                                        "ftypheic\x00\x00\x00\x00"
                                        "mif1heic",
                                        24)
            + QByteArray(200, '\x01')
                          << int(Problem::NotAPicture);
    // The first 60 bytes of a real PNG are recognised as a picture but cannot be decoded. This is
    // the case that separates Undecodable from NotAPicture.
    QTest::newRow("truncated PNG") << "broken.png" << encoded(halves(64, 64), "png").left(60)
                                   << int(Problem::Undecodable);
}

void CardPictureTest::filesAreJudgedByContent()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(int, problem);

    auto dir = PlenwickTest::makeTempDir();
    const Decoded decoded = readFile(writeFile(dir->path(), name, bytes));
    QCOMPARE(int(decoded.problem), problem);
    // The image is null exactly when a problem is reported, so a caller never gets both a picture
    // and a problem.
    QCOMPARE(decoded.image.isNull(), problem != int(Problem::None));
}

void CardPictureTest::displayCopiesAreDecodedSmall()
{
    auto dir = PlenwickTest::makeTempDir();
    // A directory and a path that does not exist are both refused as NotALocalFile before anything
    // is read.
    QCOMPARE(readFile(dir->path()).problem, Problem::NotALocalFile);
    QCOMPARE(readFile(dir->path() + "/missing.jpg").problem, Problem::NotALocalFile);
    {
        QFile big(dir->path() + "/huge.jpg");
        big.open(QIODevice::WriteOnly);
        // The file is one byte over the limit and holds only zeros. Because the result is TooLarge
        // and not NotAPicture, the size must be judged before the content.
        big.resize(maximumFileBytes + 1);
    }
    QCOMPARE(readFile(dir->path() + "/huge.jpg").problem, Problem::TooLarge);

    const QByteArray jpeg = encoded(halves(4000, 3000), "jpeg");
    const QImage display = decodeForDisplay(jpeg, QSize(278, 389));
    // Covers the face with the aspect ratio kept, and no larger.
    QCOMPARE(display.height(), 389);
    QVERIFY(display.width() >= 278 && display.width() <= 520);
    // A small picture is never enlarged.
    QCOMPARE(decodeForDisplay(encoded(halves(100, 80), "jpeg"), QSize(278, 389)).size(), QSize(100, 80));
    QVERIFY(decodeForDisplay("not a picture", QSize(10, 10)).isNull());
}

void CardPictureTest::strictBase64_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");

    QTest::newRow("padded") << QByteArray("aGVsbG8=") << true;
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("line break inside") << QByteArray("aGVs\nbG8=") << false;
    QTest::newRow("missing padding") << QByteArray("aGVsbG8") << false;
    QTest::newRow("url alphabet") << QByteArray("a-_sbG8=") << false;
    QTest::newRow("blank") << QByteArray("aGVs bG8=") << false;
    // The rows cover zero, one and two trailing padding characters, plus padding in the wrong
    // place, too much padding, or padding alone.
    QTest::newRow("two padding characters") << QByteArray("aGVsbA==") << true;
    QTest::newRow("no padding needed") << QByteArray("aGVsbG8h") << true;
    QTest::newRow("padding inside") << QByteArray("aGU=bG8h") << false;
    QTest::newRow("three padding characters") << QByteArray("aGVsb===") << false;
    QTest::newRow("only padding") << QByteArray("====") << false;
    // Every byte value, so that each character of the alphabet is decoded once.
    QByteArray everyByte;
    for (int i = 0; i < 256; ++i)
        everyByte.append(char(i));
    QTest::newRow("every byte") << everyByte.toBase64() << true;
    // A fault is found anywhere in a long text, and the padding after the last group.
    QByteArray long4MB(3 * 1024 * 1024 + 1, Qt::Uninitialized);
    for (qsizetype i = 0; i < long4MB.size(); ++i)
        long4MB[i] = char((i * 7919) >> 3);
    const QByteArray longText = long4MB.toBase64();
    QTest::newRow("long, padded") << longText << true;
    // The faults go at the start, the middle and the end. For the 4194308-character text they fall
    // at positions 5, 2097155 and 4194300, the last just before the final group.
    for (const qsizetype at : {qsizetype(5), longText.size() / 2 + 1, longText.size() - 8}) {
        QByteArray broken = longText;
        broken[at] = '-';
        QTest::newRow(qPrintable(QStringLiteral("long, fault at %1").arg(at))) << broken << false;
    }
}

void CardPictureTest::strictBase64()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    const std::optional<QByteArray> decoded = decodeBase64(text);
    QCOMPARE(decoded.has_value(), valid);
    // Whenever the strict decoder accepts a text, its bytes must match Qt's lenient decoder. Only
    // acceptance is stricter.
    if (decoded)
        QCOMPARE(*decoded, QByteArray::fromBase64(text));
    // The display copy decoded straight from the text judges the text alike.
    QCOMPARE(decodeBase64ForDisplay(text, QSize(10, 10)).has_value(), valid);
}

void CardPictureTest::displayCopiesDecodeStraightFromTheText()
{
    // Pictures whose bytes end on each of the three group boundaries (no, one and
    // two padding characters), read by the decoders a few kilobytes at a time and
    // with the EXIF turn applied: the same image as from the decoded bytes.
    QSet<int> paddings;
    // Widths from 600 upward give JPEGs of differing byte counts, and so differing lengths modulo
    // 3. The loop stops once all three paddings have been seen, or at width 700.
    for (int width = 600; paddings.size() < 3 && width < 700; ++width) {
        const QByteArray jpeg = withExifOrientation(encoded(halves(width, 400), "jpeg"));
        const QByteArray text = jpeg.toBase64();
        // The second = is checked first, because a text ending in "==" also ends in '='.
        const int padding = int(text.endsWith("==") ? 2 : text.endsWith('=') ? 1 : 0);
        // Only the first width found for each padding is decoded, which keeps the number of large
        // decodes to three.
        if (paddings.contains(padding))
            continue;
        paddings.insert(padding);
        const std::optional<QImage> streamed = decodeBase64ForDisplay(text, QSize(100, 150));
        QVERIFY(streamed.has_value());
        // The streamed decode must match the ordinary display decode pixel for pixel, EXIF turn
        // included.
        QCOMPARE(*streamed, decodeForDisplay(jpeg, QSize(100, 150)));
    }
    QCOMPARE(paddings.size(), 3);
    const QByteArray png = encoded(halves(300, 200), "png");
    QCOMPARE(decodeBase64ForDisplay(png.toBase64(), QSize(30, 20)), decodeForDisplay(png, QSize(30, 20)));

    // Valid text of no picture gives a null image; a fault after the end of the
    // picture's bytes still fails the whole text.
    const std::optional<QImage> notAPicture =
        decodeBase64ForDisplay(QByteArray("hello world!").toBase64(), QSize(10, 10));
    // Text that decodes correctly but holds no picture gives a value holding a null image, not
    // nullopt. nullopt is kept for text that is not valid base64.
    QVERIFY(notAPicture.has_value() && notAPicture->isNull());
    const QByteArray jpeg = encoded(halves(200, 100), "jpeg");
    // The 30 trailing bytes after the JPEG's end do not stop it from decoding, as long as the
    // whole text is valid.
    QVERIFY(decodeBase64ForDisplay((jpeg + QByteArray(30, 'x')).toBase64(), QSize(20, 10)).has_value());
    QByteArray brokenTail = (jpeg + QByteArray(30, 'x')).toBase64();
    // Six characters from the end lies inside the encoding of the trailing filler, after the
    // picture's own bytes. The whole decode must still fail.
    brokenTail[brokenTail.size() - 6] = '-';
    QVERIFY(!decodeBase64ForDisplay(brokenTail, QSize(20, 10)).has_value());
}

void CardPictureTest::jpegsDecodeAsTheImageReaderDecodesThem_data()
{
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<QSize>("cover");
    QTest::addColumn<bool>("decodedWithoutReader");

    // An asymmetric picture, so that each turn and mirror shows.
    QImage picture = halves(640, 480);
    {
        QPainter painter(&picture);
        painter.fillRect(0, 0, 100, 60, Qt::green);
    }
    const QByteArray jpeg = encoded(picture, "jpeg");
    for (int orientation = 1; orientation <= 8; ++orientation)
        QTest::newRow(qPrintable(QStringLiteral("orientation %1").arg(orientation)))
            << withExifOrientation(jpeg, orientation) << QSize(100, 90) << true;
    QTest::newRow("little-endian EXIF") << withExifOrientation(jpeg, 8, false) << QSize(100, 90) << true;
    QTest::newRow("no EXIF, exact eighth") << jpeg << QSize(160, 120) << true;
    QTest::newRow("small, not enlarged") << jpeg << QSize(1000, 1000) << true;
    QTest::newRow("grey") << encoded(picture.convertToFormat(QImage::Format_Grayscale8), "jpeg") << QSize(90, 90)
                          << true;
    QTest::newRow("cut short") << jpeg.left(jpeg.size() * 2 / 3) << QSize(100, 90) << true;
    // EXIF read as the image reader reads it: from the APP1 blocks joined, the
    // orientation (6 here) as one SHORT only.
    const auto exif = [](char type) {
        // Only the type byte passed in differs between the rows built from this lambda.
        return QByteArray("Exif\0\0II\x2A\x00\x08\x00\x00\x00\x01\x00\x12\x01", 18) + type
            + QByteArray("\x00\x01\x00\x00\x00\x06\x00\x00\x00\x00\x00\x00\x00", 13);
    };
    QTest::newRow("EXIF after another APP1 block")
        << withApp1Blocks(jpeg, {QByteArray("http://ns.adobe.com/xap/1.0/\0<x/>", 34), exif(3)}) << QSize(100, 90)
        << true;
    QTest::newRow("EXIF over two APP1 blocks")
        << withApp1Blocks(jpeg, {exif(3).left(20), exif(3).mid(20)}) << QSize(100, 90) << true;
    QTest::newRow("orientation as a LONG") << withApp1Blocks(jpeg, {exif(4)}) << QSize(100, 90) << true;
    QByteArray damaged = jpeg;
    // Overwriting 40 bytes just after the start marker leaves a JPEG the direct decoder declines,
    // as expected by the false in this row.
    damaged.replace(2, 40, QByteArray(40, 'x'));
    QTest::newRow("damaged header") << damaged << QSize(100, 90) << false;
    QTest::newRow("a PNG") << encoded(picture, "png") << QSize(100, 90) << false;
}

void CardPictureTest::jpegsDecodeAsTheImageReaderDecodesThem()
{
    QFETCH(QByteArray, jpeg);
    QFETCH(QSize, cover);
    QFETCH(bool, decodedWithoutReader);
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::ReadOnly);
    // The direct decoder reads from the buffer device.
    const std::optional<QImage> direct = JpegDisplayDecoding::decode(buffer, cover);
    // nullopt means the direct decoder declined the input. Whenever it returns a value, that value
    // must equal the image reader's display decode exactly.
    QCOMPARE(direct.has_value(), decodedWithoutReader);
    if (direct)
        QCOMPARE(*direct, decodeForDisplay(jpeg, cover));
}

void CardPictureTest::jpegsTooLargeToHoldAreNotRead()
{
    // A few hundred bytes whose header declares a progressive picture of
    // 12000 x 12000: libjpeg would hold all of it as it reads (over 400 MB),
    // however small the display copy. It is refused at once, and not handed to
    // the image reader either, which would hold it the same.
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setProgressiveScanWrite(true);
        QVERIFY(writer.write(halves(16, 16)));
    }
    const qsizetype frame = jpeg.indexOf(QByteArray("\xFF\xC2", 2));
    QVERIFY(frame > 0);
    const QByteArray side("\x2E\xE0", 2);
    // The frame header is the marker (2 bytes), length (2) and precision (1), followed by height
    // and width as two bytes each, so offsets 5 and 7 are the two sizes. Same-length replacement
    // keeps every later offset valid.
    jpeg.replace(frame + 5, 2, side).replace(frame + 7, 2, side);
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::ReadOnly);
    const std::optional<QImage> direct = JpegDisplayDecoding::decode(buffer, QSize(300, 300));
    // A value holding a null image means refused outright. nullopt would instead mean declined,
    // which would hand the data on to the image reader.
    QVERIFY(direct && direct->isNull());
    const std::optional<QImage> display = decodeBase64ForDisplay(jpeg.toBase64(), QSize(300, 300));
    QVERIFY(display && display->isNull());
}

void CardPictureTest::cacheDecodesOffTheMainThreadOnce()
{
    CardPictureCache cache;
    const QByteArray text = encoded(halves(800, 600), "jpeg").toBase64();
    const QSize cover(80, 60);
    const CardPictureCache::Key key = CardPictureCache::keyFor(text, cover);
    QSignalSpy ready(&cache, &CardPictureCache::pictureReady);

    // The first request starts a decode and returns a null image at once. The picture arrives
    // later through pictureReady.
    QVERIFY(cache.picture(key, text, cover, QUuid::createUuid()).isNull());
    QVERIFY(cache.picture(key, text, cover, QUuid::createUuid()).isNull()); // still under way: no second job
    QCOMPARE(cache.pendingCount(), 1);
    // pictureReady carries the key and the decoded image, and fires once for the single job.
    QVERIFY(ready.wait());
    QCOMPARE(ready.count(), 1);
    QCOMPARE(ready.at(0).at(0).toByteArray(), key);
    QCOMPARE(ready.at(0).at(1).value<QImage>().size(), QSize(80, 60));
    // Once decoded, the same key returns the cached image straight away, whatever card id is
    // given.
    QCOMPARE(cache.picture(key, text, cover, QUuid()).size(), QSize(80, 60));
    QVERIFY(cache.cachedBytes() > 0);

    // Another size or another picture is another entry.
    QVERIFY(CardPictureCache::keyFor(text, QSize(160, 120)) != key);
    QVERIFY(CardPictureCache::keyFor(encoded(halves(800, 601), "jpeg").toBase64(), cover) != key);
}

void CardPictureTest::cacheTakesTheLaunchPictureForItsCardOnly()
{
    // What the launch decoded is told apart from a real decode by its colour.
    QImage launched(80, 60, QImage::Format_RGB32);
    launched.fill(Qt::green);
    const QByteArray text = encoded(halves(800, 600), "jpeg").toBase64();
    const QByteArray otherText = encoded(halves(800, 601), "jpeg").toBase64();
    const QUuid id = QUuid::createUuid();
    const QSize cover(80, 60);
    // The offer goes to the cache type, not to an instance, so it is made once before the separate
    // caches that shown() creates.
    const auto offer = [&] {
        OnceValue<std::optional<CardPictureCache::LaunchPicture::Card>> card;
        OnceValue<QImage> display;
        card.set(CardPictureCache::LaunchPicture::Card{id, text});
        display.set(launched);
        CardPictureCache::offerLaunchPicture({card, cover, display});
    };
    const auto shown = [](const QByteArray &data, const QSize &size, const QUuid &cardId) {
        CardPictureCache cache;
        const CardPictureCache::Key key = CardPictureCache::keyFor(data, size);
        QImage image = cache.picture(key, data, size, cardId);
        if (image.isNull()) {
            QSignalSpy ready(&cache, &CardPictureCache::pictureReady);
            // On timeout an empty image is returned, so the QVERIFY2 below fails with the case's
            // name.
            if (!ready.wait())
                return QImage();
            image = ready.at(0).at(1).value<QImage>();
        }
        return image;
    };

    offer();
    struct Case
    {
        const char *what;
        QByteArray data;
        QSize size;
        QUuid cardId;
    };
    for (const Case &c :
         {Case{"another card", text, cover, QUuid::createUuid()}, Case{"changed picture", otherText, cover, id},
          Case{"another size", text, QSize(160, 120), id}}) {
        const QImage image = shown(c.data, c.size, c.cardId);
        QVERIFY2(!image.isNull(), c.what);
        // A real decode of the halves picture is red at a quarter of the width. Launch green there
        // would mean the offer was wrongly taken.
        QVERIFY2(image.pixelColor(image.width() / 4, image.height() / 2).red() > 200, c.what);
    }
    // Its own card, picture and size: taken at once, and only once.
    QCOMPARE(shown(text, cover, id).pixelColor(10, 10), QColor(Qt::green));
    // The second identical request gets a real decode, so the offer is consumed by the first
    // match.
    QVERIFY(shown(text, cover, id).pixelColor(10, 10) != QColor(Qt::green));
}

void CardPictureTest::cacheWaitsForTheLaunchPictureOnlyWhenAsked()
{
    QImage launched(80, 60, QImage::Format_RGB32);
    launched.fill(Qt::green);
    const QByteArray text = encoded(halves(800, 600), "jpeg").toBase64();
    const QUuid id = QUuid::createUuid();
    const QSize cover(80, 60);
    const CardPictureCache::Key key = CardPictureCache::keyFor(text, cover);
    OnceValue<std::optional<CardPictureCache::LaunchPicture::Card>> card;
    OnceValue<QImage> display;
    card.set(CardPictureCache::LaunchPicture::Card{id, text});
    // The display value is left unset here, so the launch picture counts as still being decoded.
    CardPictureCache::offerLaunchPicture({card, cover, display});

    CardPictureCache cache;
    QSignalSpy ready(&cache, &CardPictureCache::pictureReady);
    // Still being decoded: asked for, not there yet; a short wait gives up.
    QVERIFY(cache.picture(key, text, cover, id).isNull());
    // The short wait gives up without emitting anything, and the request stays pending.
    QVERIFY(!cache.waitForLaunchPicture(std::chrono::milliseconds(5)));
    QCOMPARE(ready.count(), 0);
    QCOMPARE(cache.pendingCount(), 1);

    // Given up once: the picture comes the ordinary way, once.
    display.set(launched);
    QVERIFY(ready.wait());
    QCOMPARE(ready.count(), 1);
    // Setting the display afterwards delivers the launch picture through pictureReady exactly
    // once, even after the wait gave up.
    QCOMPARE(ready.at(0).at(1).value<QImage>().pixelColor(10, 10), QColor(Qt::green));

    // Another launch picture: the wait delivers it at once, and the copy the
    // workers hand back after it changes nothing.
    OnceValue<std::optional<CardPictureCache::LaunchPicture::Card>> card2;
    OnceValue<QImage> display2;
    const QUuid id2 = QUuid::createUuid();
    const QByteArray text2 = encoded(halves(800, 601), "jpeg").toBase64();
    const CardPictureCache::Key key2 = CardPictureCache::keyFor(text2, cover);
    card2.set(CardPictureCache::LaunchPicture::Card{id2, text2});
    CardPictureCache::offerLaunchPicture({card2, cover, display2});
    ready.clear();
    QVERIFY(cache.picture(key2, text2, cover, id2).isNull());
    // The picture comes from another thread, before the wait or during it.
    std::thread late([&display2, launched] { display2.set(launched); });
    // The wait has to succeed whether the other thread sets the picture before it starts or while
    // it is blocked.
    QVERIFY(cache.waitForLaunchPicture(std::chrono::seconds(5)));
    late.join();
    QCOMPARE(ready.count(), 1);
    QCOMPARE(ready.at(0).at(0).toByteArray(), key2);
    QCOMPARE(cache.picture(key2, text2, cover, id2).pixelColor(10, 10), QColor(Qt::green));
    QCOMPARE(cache.pendingCount(), 0);
    cache.waitForDone();
    // After waitForDone, the count is still 1: a worker result arriving after the launch picture
    // emits nothing more.
    QCOMPARE(ready.count(), 1);
    // Nothing left to wait for.
    QVERIFY(!cache.waitForLaunchPicture(std::chrono::seconds(5)));
}

void CardPictureTest::cacheReportsUndecodablePictures()
{
    PlenwickTest::LogCapture log;
    CardPictureCache cache;
    QSignalSpy failed(&cache, &CardPictureCache::pictureFailed);
    // A fixed id, so the warning's text can be matched exactly.
    const QUuid id("{0B5C6E2A-5D1C-4C3E-9F00-1234567890AB}");

    const QByteArray lineBreak = QByteArray("aGVs\nbG8=");
    cache.picture(CardPictureCache::keyFor(lineBreak, QSize(10, 10)), lineBreak, QSize(10, 10), id);
    QVERIFY(failed.wait());
    // Invalid base64 emits pictureFailed and logs a warning that names the card id without braces.
    QVERIFY(
        log.hasLine("Failed to decode base64 image data for card 0B5C6E2A-5D1C-4C3E-9F00-1234567890AB", QtWarningMsg));

    log.clear();
    const QByteArray noPicture = QByteArray("hello world!").toBase64();
    const auto key = CardPictureCache::keyFor(noPicture, QSize(10, 10));
    cache.picture(key, noPicture, QSize(10, 10), id);
    QVERIFY(failed.wait());
    // Valid base64 of no picture fails quietly, with no log line, and the key is remembered as
    // failed.
    QVERIFY(log.lines().isEmpty());
    QVERIFY(cache.hasFailed(key));
    // A failed picture is not decoded again.
    cache.picture(key, noPicture, QSize(10, 10), id);
    // The remembered failure stops a new job from starting, so nothing is pending after the repeat
    // request.
    QCOMPARE(cache.pendingCount(), 0);
}

QTEST_MAIN(CardPictureTest)
#include "tst_card_picture.moc"
