// The front card's picture kept from one launch to the next: shown only for the
// very card file it was decoded from, as that file was.

#include "LaunchPictureCache.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <utime.h>

namespace {

// The card face size the kept picture is tied to; a read that asks for any other size, such as 251
// by 350, gets nothing.
const QSize cover(250, 350);

// A cover-sized RGB32 picture with a yellow block, so a mix-up of the pixels would fail the
// comparison, and a device pixel ratio of 1.5, so the ratio is checked as well.
QImage picture()
{
    QImage image(cover, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QPainter painter(&image);
    painter.fillRect(20, 30, 100, 40, Qt::yellow);
    painter.end();
    image.setDevicePixelRatio(1.5);
    return image;
}

// On failure QVERIFY and QCOMPARE return only from this helper, so the test records the failure
// and goes on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Sets a file's modification time, in whole seconds since the epoch.
void setModified(const QString &path, qint64 seconds)
{
    // Sets the access and modification times to the same value; utime returns 0 on success.
    const utimbuf times{time_t(seconds), time_t(seconds)};
    QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
}

} // namespace

class LaunchPictureCacheTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    // Each row makes one change after the picture is kept, then reads it back; only the unchanged
    // row still gets the picture.
    void keptPictureComesBackForItsFileOnly_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("kept");
        QTest::newRow("unchanged") << "" << true;
        QTest::newRow("rewritten, other size") << "size" << false;
        QTest::newRow("rewritten, same size, later") << "time" << false;
        QTest::newRow("replaced by another file") << "replaced" << false;
        QTest::newRow("another card") << "path" << false;
        QTest::newRow("another cover size") << "cover" << false;
        QTest::newRow("cache cut short") << "cut" << false;
        QTest::newRow("cache of another kind") << "garbage" << false;
        QTest::newRow("no cache") << "missing" << false;
    }

    void keptPictureComesBackForItsFileOnly()
    {
        QFETCH(QString, change);
        QFETCH(bool, kept);
        QTemporaryDir dir;
        // Both card files have the same content and size; the cache lies in a "cache" folder that
        // does not exist yet, so the write has to make it.
        const QString card = dir.filePath(QStringLiteral("2024_20.week"));
        const QString other = dir.filePath(QStringLiteral("2024_21.week"));
        const QString cache = dir.filePath(QStringLiteral("cache/launch.picture"));
        writeFile(card, "card file");
        writeFile(other, "card file");
        // A fixed modification time lets the "time" row move it 60 seconds later and lets the
        // "replaced" row give the other file the same time.
        setModified(card, 1700000000);
        const std::optional<StoreFiles::FileStamp> stamp = StoreFiles::stampOf(card);
        QVERIFY(stamp);
        QVERIFY(LaunchPictureCache::write(cache, card, *stamp, cover, picture()));

        QString asked = card;
        QSize askedCover = cover;
        if (change == QLatin1String("size")) {
            writeFile(card, "card file, longer");
        } else if (change == QLatin1String("time")) {
            // "card File" is as long as "card file", so the size stays the same and only the
            // content and the time differ.
            writeFile(card, "card File");
            setModified(card, 1700000060);
        } else if (change == QLatin1String("replaced")) {
            // The replacing file has the same path, size, content and time as the card, yet the
            // read must refuse it, so the stamp has to hold more than those four.
            setModified(other, 1700000000);
            QVERIFY(QFile::remove(card));
            QVERIFY(QFile::rename(other, card));
        } else if (change == QLatin1String("path")) {
            asked = other;
        } else if (change == QLatin1String("cover")) {
            askedCover = QSize(251, 350);
        } else if (change == QLatin1String("cut")) {
            // Cuts the last byte off the kept file.
            QVERIFY(QFile::resize(cache, QFileInfo(cache).size() - 1));
        } else if (change == QLatin1String("garbage")) {
            writeFile(cache, QByteArray(4096, 'P'));
        } else if (change == QLatin1String("missing")) {
            LaunchPictureCache::remove(cache);
        }
        // The stamp is taken from the asked file as it is now, as a launch would take it, and
        // compared with the one kept.
        const std::optional<StoreFiles::FileStamp> now = StoreFiles::stampOf(asked);
        QVERIFY(now);
        const std::optional<QImage> read = LaunchPictureCache::read(cache, asked, *now, askedCover);
        QCOMPARE(read.has_value(), kept);
        if (kept) {
            // The pixels and the device pixel ratio come back as they were written.
            QCOMPARE(*read, picture());
            QCOMPARE(read->devicePixelRatio(), 1.5);
        }
    }

    // The pictures are the user's: the cache and its folder are theirs alone.
    void cacheIsPrivate()
    {
        QTemporaryDir dir;
        const QString card = dir.filePath(QStringLiteral("card.week"));
        writeFile(card, "card file");
        const QString cache = dir.filePath(QStringLiteral("cache/launch.picture"));
        QVERIFY(LaunchPictureCache::write(cache, card, *StoreFiles::stampOf(card), cover, picture()));
        struct stat info
        {
        };
        QCOMPARE(::stat(QFile::encodeName(cache).constData(), &info), 0);
        // Only the permission bits are compared: read and write for the owner alone on the file,
        // and full access for the owner alone on the folder.
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QCOMPARE(::stat(QFile::encodeName(dir.filePath(QStringLiteral("cache"))).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0700));
    }

    // At quit: kept while its card is as it was, gone once the card is deleted or changed.
    void staleCacheIsRemoved()
    {
        QTemporaryDir dir;
        const QString card = dir.filePath(QStringLiteral("card.week"));
        const QString cache = dir.filePath(QStringLiteral("launch.picture"));
        writeFile(card, "card file");
        QVERIFY(LaunchPictureCache::write(cache, card, *StoreFiles::stampOf(card), cover, picture()));
        // removeIfStale gets only the cache path, so the kept file itself names its card and
        // stamp; the unchanged card keeps it.
        LaunchPictureCache::removeIfStale(cache);
        QVERIFY(QFile::exists(cache));
        // New content changes the card's stamp, so the kept picture goes.
        writeFile(card, "card file, with new notes");
        LaunchPictureCache::removeIfStale(cache);
        QVERIFY(!QFile::exists(cache));

        QVERIFY(LaunchPictureCache::write(cache, card, *StoreFiles::stampOf(card), cover, picture()));
        // A deleted card also counts as stale.
        QVERIFY(QFile::remove(card));
        LaunchPictureCache::removeIfStale(cache);
        QVERIFY(!QFile::exists(cache));
    }

    // What is kept covers the face as a display picture does, matching it one way.
    void onlyDisplayPicturesAreKept()
    {
        QTemporaryDir dir;
        const QString card = dir.filePath(QStringLiteral("card.week"));
        writeFile(card, "card file");
        const StoreFiles::FileStamp stamp = *StoreFiles::stampOf(card);
        const QString cache = dir.filePath(QStringLiteral("launch.picture"));
        // A picture smaller than the face and a cover-sized picture in another format are both
        // refused, and neither refused write leaves a file.
        QVERIFY(!LaunchPictureCache::write(cache, card, stamp, cover, QImage(100, 100, QImage::Format_RGB32)));
        QVERIFY(!LaunchPictureCache::write(cache, card, stamp, cover, QImage(cover, QImage::Format_RGB888)));
        QVERIFY(!QFile::exists(cache));
        // Twice as wide as the face at the same height, so it covers the face along one side and
        // overhangs it along the other; it is kept and read back equal.
        QImage wide(QSize(700, 350), QImage::Format_RGB32);
        wide.fill(Qt::red);
        QVERIFY(LaunchPictureCache::write(cache, card, stamp, cover, wide));
        QCOMPARE(LaunchPictureCache::read(cache, card, stamp, cover), std::optional<QImage>(wide));
    }

    void oneCacheFilePerStorageFolder()
    {
        const QString a = LaunchPictureCache::fileFor(QStringLiteral("/home/someone/Documents/Plenwick"));
        // A trailing slash names the same storage folder, and so the same cache file.
        QCOMPARE(LaunchPictureCache::fileFor(QStringLiteral("/home/someone/Documents/Plenwick/")), a);
        QVERIFY(LaunchPictureCache::fileFor(QStringLiteral("/home/someone/Other/Plenwick")) != a);
        // Every cache file lies under the user's generic cache location.
        QVERIFY(a.startsWith(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)));
    }
};

QTEST_GUILESS_MAIN(LaunchPictureCacheTest)
#include "tst_launch_picture_cache.moc"
