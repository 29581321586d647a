/*
 * Reads, normalizes, encodes and decodes card pictures. A file passes readFile's existence and
 * size checks, then decode lets the reader choose the format from the content, applies the
 * orientation and scales pictures above maximumStoredPixels down while reading. prepared converts
 * to sRGB and flattens transparency onto white; encodeJpeg then gives the stored bytes and
 * scaledForDisplay the display copy. For stored base64 text, Base64Device decodes bytes only as a
 * reader pulls them. decodeBase64ForDisplay tries the JPEG decoder first, then rewinds for Qt's
 * plugins. coveringSize sets every display size: the smallest size covering the target, never
 * enlarged.
 */
#include "CardPicture.h"

#include "Base64Text.h"
#include "JpegDisplayDecoding.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace CardPicture {

namespace {

bool swapsAxes(QImageIOHandler::Transformations transformation)
{
    // True for quarter turns, alone or with a flip, since those carry the rotate-90 bit: width and
    // height swap once the picture is oriented.
    return transformation & QImageIOHandler::TransformationRotate90;
}

Decoded failure(Problem problem, const QString &detail)
{
    Decoded result;
    result.problem = problem;
    result.detail = detail;
    return result;
}

// Opens a reader on the bytes with the format taken from the content alone.
bool openReader(QImageReader &reader, QIODevice &device)
{
    reader.setDevice(&device);
    // The format comes from the leading bytes alone.
    reader.setDecideFormatFromContent(true);
    // Applies the orientation the picture records, so the decoded image comes out upright.
    reader.setAutoTransform(true);
    // Fails when no image handler recognizes the content.
    return reader.canRead();
}

} // namespace

namespace {

// Decodes the groups [first, last) of a text known to be strict base64 with
// full groups only, into three bytes each, through the alphabet's table: a
// picture's text is megabytes long and is decoded before the picture can be
// shown, several times faster than Qt's general decoder.
void decodeFullGroups(const uchar *in, qsizetype first, qsizetype last, uchar *into)
{
    const auto &values = Base64Text::kDigitValues;
    const uchar *from = in + first * 4;
    for (qsizetype group = first; group < last; ++group, from += 4, into += 3) {
        // The four 6-bit digit values fill bits 23–18, 17–12, 11–6 and 5–0; the three bytes are
        // the top, middle and low 8 bits.
        const quint32 bits = quint32(values[from[0]]) << 18 | quint32(values[from[1]]) << 12
            | quint32(values[from[2]]) << 6 | quint32(values[from[3]]);
        into[0] = uchar(bits >> 16);
        into[1] = uchar(bits >> 8);
        into[2] = uchar(bits);
    }
}

// The bytes of one group (the last may be padded); returns how many it holds.
int decodeGroup(const uchar *in, qsizetype group, int padding, qsizetype groups, uchar *into)
{
    const auto &values = Base64Text::kDigitValues;
    const uchar *from = in + group * 4;
    // Only the last group can carry padding. With one '=', the fourth digit counts as zero and 2
    // bytes are real; with two, the third and fourth count as zero and 1 byte is real.
    const int pad = group == groups - 1 ? padding : 0;
    const quint32 bits = quint32(values[from[0]]) << 18 | quint32(values[from[1]]) << 12
        | quint32(pad < 2 ? values[from[2]] : 0) << 6 | quint32(pad < 1 ? values[from[3]] : 0);
    into[0] = uchar(bits >> 16);
    into[1] = uchar(bits >> 8);
    into[2] = uchar(bits);
    return 3 - pad;
}

// The bytes of a strict base64 text, decoded as they are read: a picture is
// decoded straight from a card's text without a decoded copy of its megabytes.
class Base64Device : public QIODevice
{
public:
    // `text` must be strict base64 closed by `padding` '=' characters.
    // `goOn` (when given, it must outlive the device): asked before each read.
    Base64Device(const QByteArray &text, int padding, const std::function<bool()> *goOn = nullptr)
        : m_goOn(goOn && *goOn ? goOn : nullptr),
          m_text(text),
          m_in(reinterpret_cast<const uchar *>(m_text.constData())),
          m_padding(padding),
          m_groups(m_text.size() / 4),
          m_size(m_groups * 3 - padding)
    {
    }

    // A fixed size lets seeking and size probes work. For example, 8 characters with one '=' give
    // 2 × 3 − 1 = 5 bytes.
    qint64 size() const override { return m_size; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Returning -1 reports a read error, which ends the decode.
        if (m_goOn && !(*m_goOn)())
            return -1;
        auto *to = reinterpret_cast<uchar *>(data);
        qint64 at = pos();
        // Reads are clipped to the decoded size; at or past it, 0 signals end of data.
        const qint64 end = std::min(m_size, at + maxSize);
        if (at >= end)
            return 0;
        while (at < end) {
            const qsizetype group = qsizetype(at / 3);
            // Each group of four characters yields three bytes, so position p lies in group p / 3
            // at offset p % 3. Position 7, for example, is group 2, offset 1.
            const int offset = int(at % 3);
            // Whole groups other than the padded last go straight to the caller.
            const qsizetype wholeGroups =
                std::min<qsizetype>(qsizetype((end - at) / 3), m_groups - (m_padding ? 1 : 0) - group);
            // A read that starts inside a group, or has less than a whole group left, goes through
            // decodeGroup one group per pass.
            if (offset == 0 && wholeGroups > 0) {
                decodeFullGroups(m_in, group, group + wholeGroups, to);
                to += wholeGroups * 3;
                at += wholeGroups * 3;
                continue;
            }
            uchar bytes[3];
            const int count = decodeGroup(m_in, group, m_padding, m_groups, bytes);
            // Takes the rest of this group from the offset, but no more than is asked for: offset
            // 1 of a full group with 5 bytes wanted takes 2.
            const int taken = int(std::min<qint64>(count - offset, end - at));
            std::memcpy(to, bytes + offset, size_t(taken));
            to += taken;
            at += taken;
        }
        // QIODevice moves pos() only after readData returns, so this is the number of bytes
        // written.
        return end - pos();
    }

    // The device is read-only; writes fail.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const std::function<bool()> *m_goOn;
    const QByteArray m_text;
    const uchar *m_in;
    const int m_padding;
    const qsizetype m_groups;
    const qint64 m_size;
};

} // namespace

std::optional<QByteArray> decodeBase64(const QByteArray &text)
{
    // A negative result means the text is not strict base64; otherwise it is the count of '='
    // characters.
    const int padding = Base64Text::strictPadding(text.constData(), size_t(text.size()));
    if (padding < 0)
        return std::nullopt;
    Base64Device device(text, padding);
    // Unbuffered, so read calls readData directly on the output array.
    device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    QByteArray out(device.size(), Qt::Uninitialized);
    // A short or failed read gives nothing rather than partial bytes.
    if (device.read(out.data(), out.size()) != out.size())
        return std::nullopt;
    return out;
}

QSize coveringSize(const QSize &source, const QSize &target)
{
    // An empty source or target returns the source unchanged.
    if (source.isEmpty() || target.isEmpty())
        return source;
    // The larger ratio makes both sides reach the target. A 4000×2000 source and a 400×400 target
    // give max(0.1, 0.2) = 0.2, hence 800×400.
    const double factor = std::max(double(target.width()) / source.width(), double(target.height()) / source.height());
    // When the source already fits within the target on the deciding side, it is returned as is,
    // never enlarged.
    if (factor >= 1.0)
        return source;
    // Rounding up and a floor of 1 keep the result covering and non-empty.
    return QSize(std::max(1, int(std::ceil(source.width() * factor))),
                 std::max(1, int(std::ceil(source.height() * factor))));
}

Decoded decode(const QByteArray &bytes)
{
    // QBuffer needs a modifiable QByteArray, hence the local one.
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader;
    if (!openReader(reader, buffer))
        return failure(Problem::NotAPicture, reader.errorString());

    const QSize size = reader.size();
    // The 64-bit product keeps large dimensions from overflowing int.
    if (size.isValid() && qint64(size.width()) * size.height() > maximumStoredPixels) {
        // The square root scales both sides by one factor, so the area drops to the limit. An
        // 8000×6000 picture (48M pixels) gets sqrt(32 / 48) ≈ 0.816, about 6531×4898.
        const double factor = std::sqrt(double(maximumStoredPixels) / (double(size.width()) * size.height()));
        reader.setScaledSize(QSize(std::max(1, int(size.width() * factor)), std::max(1, int(size.height() * factor))));
    }
    Decoded result;
    if (!reader.read(&result.image) || result.image.isNull())
        return failure(Problem::Undecodable, reader.errorString());
    return result;
}

Decoded readFile(const QString &path)
{
    const QFileInfo info(path);
    // Folders, devices and pipes fail here, before anything is opened.
    if (!info.exists() || !info.isFile())
        return failure(Problem::NotALocalFile,
                       info.exists() ? QStringLiteral("not a regular file") : QStringLiteral("no such file"));
    // The size reported up front rejects oversized files without reading them.
    if (info.size() > maximumFileBytes)
        return failure(Problem::TooLarge, QStringLiteral("larger than %1 MB").arg(maximumFileBytes / (1024 * 1024)));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failure(Problem::NotALocalFile, file.errorString());
    // Reading one byte past the limit catches a file that grew after the size check, without
    // reading more than that.
    const QByteArray bytes = file.read(maximumFileBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return failure(Problem::NotALocalFile, file.errorString());
    if (bytes.size() > maximumFileBytes)
        return failure(Problem::TooLarge, QStringLiteral("larger than %1 MB").arg(maximumFileBytes / (1024 * 1024)));
    return decode(bytes);
}

QImage prepared(const QImage &image)
{
    QImage result = image;
    const QColorSpace colorSpace = result.colorSpace();
    // Only a known color space other than sRGB is converted; an untagged image is taken as it is.
    if (colorSpace.isValid() && colorSpace != QColorSpace(QColorSpace::SRgb)) {
        // Indexed and 1-bit images are first widened to 32-bit, keeping their alpha if they have
        // one.
        if (result.format() == QImage::Format_Indexed8 || result.format() == QImage::Format_Mono
            || result.format() == QImage::Format_MonoLSB)
            result = result.convertToFormat(result.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        result.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    }
    // Alpha is composited over opaque white in a 32-bit RGB copy, because JPEG stores no
    // transparency.
    if (result.hasAlphaChannel()) {
        QImage flat(result.size(), QImage::Format_RGB32);
        flat.setColorSpace(result.colorSpace());
        flat.fill(Qt::white);
        QPainter painter(&flat);
        painter.drawImage(0, 0, result);
        painter.end();
        result = flat;
    } else if (result.format() != QImage::Format_RGB32 && result.format() != QImage::Format_Grayscale8) {
        // Other formats become 8-bit gray or 32-bit RGB.
        result = result.convertToFormat(result.isGrayscale() ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    }
    // Every branch ends tagged as sRGB, untagged inputs included.
    result.setColorSpace(QColorSpace(QColorSpace::SRgb));
    return result;
}

QByteArray encodeJpeg(const QImage &image, int quality)
{
    if (image.isNull())
        return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(image))
        return {};
    return bytes;
}

QImage scaledForDisplay(const QImage &image, const QSize &coverSize)
{
    if (image.isNull())
        return {};
    const QSize size = coveringSize(image.size(), coverSize);
    // Smooth scaling happens only when the size changes; coveringSize already keeps the aspect
    // ratio.
    QImage result = size == image.size() ? image : image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Opaque images end as RGB32, images with alpha as premultiplied ARGB32.
    if (result.format() != QImage::Format_RGB32 && !result.hasAlphaChannel())
        result = result.convertToFormat(QImage::Format_RGB32);
    else if (result.hasAlphaChannel() && result.format() != QImage::Format_ARGB32_Premultiplied)
        result = result.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return result;
}

Converted convertFile(const QString &path, const QSize &coverSize)
{
    Converted result;
    const Decoded decoded = readFile(path);
    // A failed read passes on its problem and detail and leaves both outputs empty.
    if (decoded.image.isNull()) {
        result.problem = decoded.problem;
        result.detail = decoded.detail;
        return result;
    }
    const QImage image = prepared(decoded.image);
    result.display = scaledForDisplay(image, coverSize);
    // The stored JPEG comes from the full prepared image, not from the display copy.
    result.jpeg = encodeJpeg(image, jpegQuality);
    if (result.jpeg.isEmpty())
        result.problem = Problem::EncodingFailed;
    return result;
}

namespace {

QImage decodeForDisplay(QIODevice &device, const QSize &coverSize)
{
    QImageReader reader;
    if (!openReader(reader, device))
        return {};
    QSize stored = reader.size();
    if (stored.isValid() && !coverSize.isEmpty()) {
        // The reader's size is that of the stored, unturned picture, so for a quarter turn the
        // target is transposed: a 1000×2000 cover becomes 2000×1000.
        const bool swap = swapsAxes(reader.transformation());
        const QSize target = swap ? coverSize.transposed() : coverSize;
        const QSize scaled = coveringSize(stored, target);
        if (scaled != stored)
            reader.setScaledSize(scaled);
    }
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return {};
    // The read image is brought to the covering size and display format once more, whatever size
    // the reader delivered.
    return scaledForDisplay(image, coverSize);
}

} // namespace

QImage decodeForDisplay(const QByteArray &bytes, const QSize &coverSize)
{
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    return decodeForDisplay(buffer, coverSize);
}

std::optional<QImage> decodeBase64ForDisplay(const QByteArray &text, const QSize &coverSize, Decoders decoders,
                                             const std::function<bool()> &goOn)
{
    const int padding = Base64Text::strictPadding(text.constData(), size_t(text.size()));
    if (padding < 0)
        return std::nullopt;
    // goOn is a parameter of this call, so it outlives the device.
    Base64Device device(text, padding, &goOn);
    // The decoders ask for a few kilobytes at a time: no buffer between.
    device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // Most cards hold JPEGs (every picture a card is given is stored as one).
    if (std::optional<QImage> jpeg = JpegDisplayDecoding::decode(device, coverSize))
        return jpeg;
    // Without plugins, a picture that is not a JPEG gives a null image rather than nothing, as the
    // text itself was valid.
    if (decoders == Decoders::WithoutPlugins)
        return QImage();
    // The JPEG attempt has moved the position, so the reader starts again from byte zero.
    device.seek(0);
    return decodeForDisplay(device, coverSize);
}

} // namespace CardPicture
