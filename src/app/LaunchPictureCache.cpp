/*
 * Keeps one decoded display picture per storage folder in a cache file laid out as the magic
 * bytes, a QDataStream header (card path, file stamp, cover size, image size, format, pixel ratio,
 * byte count) and then the raw pixels. write checks that the picture is a display picture and
 * writes the whole file through QSaveFile. read returns the picture only when the path, stamp and
 * cover size all match the caller's and the pixel bytes fill the rest of the file exactly.
 * removeIfStale compares the stored stamp with the card file's current one. The two Header stream
 * operators must keep the same field order.
 */
#include "LaunchPictureCache.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <cstring>

namespace LaunchPictureCache {

namespace {

constexpr char magic[8] = {'P', 'L', 'W', 'K', 'L', 'P', 'C', '1'};
// Fixed so that writer and reader encode the header the same way, whatever the default of the Qt
// in use.
constexpr QDataStream::Version streamVersion = QDataStream::Qt_6_4;
// A display picture covers the card face's size on the screen, matching it in
// one direction; a very long picture is not kept beyond this.
constexpr qint64 maxBytes = 64LL * 1024 * 1024;

// Only the two 4-byte-per-pixel formats pass, and one side must equal the cover while the other is
// at least as long. For example, a 300 x 400 cover accepts 300 x 900 but not 290 x 900. An 8192 x
// 8192 picture needs 268,435,456 bytes, over the 64 MiB limit, so it is refused; the qint64 cast
// keeps that product from overflowing int.
bool isDisplayPicture(const QSize &size, qint32 format, const QSize &coverSize)
{
    return (format == QImage::Format_RGB32 || format == QImage::Format_ARGB32_Premultiplied)
        && ((size.width() == coverSize.width() && size.height() >= coverSize.height())
            || (size.height() == coverSize.height() && size.width() >= coverSize.width()))
        && qint64(size.width()) * size.height() * 4 <= maxBytes;
}

struct Header
{
    QString cardPath;
    StoreFiles::FileStamp stamp;
    QSize coverSize;
    QSize imageSize;
    qint32 format = QImage::Format_Invalid;
    double devicePixelRatio = 1.0;
    qint64 byteCount = 0;
};

QDataStream &operator<<(QDataStream &out, const Header &header)
{
    return out << header.cardPath << header.stamp.size << header.stamp.modifiedNs << header.stamp.device
               << header.stamp.inode << header.coverSize << header.imageSize << header.format << header.devicePixelRatio
               << header.byteCount;
}

QDataStream &operator>>(QDataStream &in, Header &header)
{
    return in >> header.cardPath >> header.stamp.size >> header.stamp.modifiedNs >> header.stamp.device
        >> header.stamp.inode >> header.coverSize >> header.imageSize >> header.format >> header.devicePixelRatio
        >> header.byteCount;
}

// The header of the cache file open in `file`, which is left at the pixels.
std::optional<Header> readHeader(QFile &file)
{
    // A file that is too short or starts otherwise is refused before any header parsing.
    char start[sizeof magic];
    if (file.read(start, sizeof start) != qint64(sizeof start) || std::memcmp(start, magic, sizeof magic) != 0)
        return std::nullopt;
    QDataStream in(&file);
    in.setVersion(streamVersion);
    Header header;
    in >> header;
    // A truncated or malformed header leaves the stream in a failed state and is refused here.
    if (in.status() != QDataStream::Ok)
        return std::nullopt;
    return header;
}

} // namespace

QString fileFor(const QString &storageRoot)
{
    // The cleaned path is hashed, so "a/b/" and "a/b" share one file; 32 hex digits of the SHA-256
    // digest name it.
    const QByteArray key =
        QCryptographicHash::hash(QDir::cleanPath(storageRoot).toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Plenwick/launch-")
        + QString::fromLatin1(key) + QStringLiteral(".picture");
}

std::optional<QImage> read(const QString &cacheFile, const QString &cardPath, const StoreFiles::FileStamp &stamp,
                           const QSize &coverSize)
{
    QFile file(cacheFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const std::optional<Header> header = readHeader(file);
    if (!header || header->cardPath != cardPath || header->stamp != stamp || header->coverSize != coverSize)
        return std::nullopt;
    // The header is checked again as on write, and the negated compare also refuses a NaN ratio.
    if (coverSize.isEmpty() || !isDisplayPicture(header->imageSize, header->format, coverSize)
        || !(header->devicePixelRatio > 0))
        return std::nullopt;
    QImage image(header->imageSize, QImage::Format(header->format));
    // byteCount must equal QImage's own size for that geometry, stride included, and the file must
    // end right after the pixels, so short or trailing data is refused.
    if (image.isNull() || image.sizeInBytes() != header->byteCount
        || file.read(reinterpret_cast<char *>(image.bits()), header->byteCount) != header->byteCount || !file.atEnd())
        return std::nullopt;
    image.setDevicePixelRatio(header->devicePixelRatio);
    return image;
}

bool write(const QString &cacheFile, const QString &cardPath, const StoreFiles::FileStamp &stamp,
           const QSize &coverSize, const QImage &picture)
{
    if (picture.isNull() || !isDisplayPicture(picture.size(), picture.format(), coverSize))
        return false;
    // The pictures are the user's own: the folder is theirs alone.
    const QString folder = QFileInfo(cacheFile).absolutePath();
    if (!QDir().mkpath(folder))
        return false;
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // QSaveFile writes to a temporary file and replaces the cache only on commit, so a failed
    // write leaves the previous picture in place.
    QSaveFile file(cacheFile);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(magic, sizeof magic);
    QDataStream out(&file);
    out.setVersion(streamVersion);
    out << Header{cardPath,
                  stamp,
                  coverSize,
                  picture.size(),
                  qint32(picture.format()),
                  picture.devicePixelRatio(),
                  qint64(picture.sizeInBytes())};
    file.write(reinterpret_cast<const char *>(picture.constBits()), picture.sizeInBytes());
    // When the stream failed, commit is skipped and the uncommitted file is discarded.
    return out.status() == QDataStream::Ok && file.commit();
}

void remove(const QString &cacheFile)
{
    QFile::remove(cacheFile);
}

void removeIfStale(const QString &cacheFile)
{
    QFile file(cacheFile);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const std::optional<Header> header = readHeader(file);
    file.close();
    // An unreadable header, or a stamp that differs from the card file's current one, removes the
    // cache.
    if (!header || StoreFiles::stampOf(header->cardPath) != header->stamp)
        remove(cacheFile);
}

} // namespace LaunchPictureCache
