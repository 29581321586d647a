/*
 * Turns picture files and stored bytes into card images. readFile checks and loads a local file,
 * and decode opens it by content and shrinks oversized pictures while reading. prepared converts
 * to sRGB and flattens transparency onto white, and convertFile joins these into a display copy
 * and a JPEG. decodeForDisplay reads stored bytes straight to a size covering a target area, and
 * decodeBase64 spreads long texts over threads.
 */
#include "CardPicture.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>
#include <vector>

namespace CardPicture {

namespace {

// True when the orientation holds the Rotate90 flag, whose stored width and height are swapped
// relative to the upright picture.
bool swapsAxes(QImageIOHandler::Transformations transformation)
{
    return transformation & QImageIOHandler::TransformationRotate90;
}

// The image stays null, which is what callers test to detect failure.
Decoded failure(Problem problem, const QString &detail)
{
    Decoded result;
    result.problem = problem;
    result.detail = detail;
    return result;
}

// Opens a reader on the bytes with the format taken from the content alone.
bool openReader(QImageReader &reader, QBuffer &buffer)
{
    buffer.open(QIODevice::ReadOnly);
    reader.setDevice(&buffer);
    reader.setDecideFormatFromContent(true);
    // Auto-transform makes read() return the picture upright, while decodeForDisplay treats
    // reader.size() as the stored, unturned size.
    reader.setAutoTransform(true);
    return reader.canRead();
}

} // namespace

std::optional<QByteArray> decodeBase64(const QByteArray &text, int threads)
{
    // A picture's text is megabytes long and is decoded before the picture can
    // be shown: four characters at a time through a table, which is several
    // times faster than Qt's general decoder.
    static const std::array<qint8, 256> values = [] {
        std::array<qint8, 256> table{};
        // Every byte outside the alphabet, including '=', maps to -1, so a '=' inside a full group
        // makes decoding fail.
        table.fill(-1);
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            table[uchar(alphabet[i])] = qint8(i);
        return table;
    }();
    const qsizetype size = text.size();
    // A length that is not a multiple of four fails, so unpadded text is refused, and empty text
    // gives an empty array.
    if (size % 4 != 0)
        return std::nullopt;
    if (size == 0)
        return QByteArray();
    const auto *in = reinterpret_cast<const uchar *>(text.constData());
    // Padding: one or two '=' closing the last group only.
    const int padding = in[size - 1] != '=' ? 0 : in[size - 2] != '=' ? 1 : 2;
    QByteArray out(size / 4 * 3 - padding, Qt::Uninitialized);
    auto *to = reinterpret_cast<uchar *>(out.data());
    // When padded, the last group is left out here and decoded by the tail step below.
    const qsizetype fullGroups = size / 4 - (padding ? 1 : 0);
    // Decodes the full groups [first, last); false at a character outside the alphabet.
    const auto decodeGroups = [&](qsizetype first, qsizetype last) {
        const uchar *from = in + first * 4;
        uchar *into = to + first * 3;
        for (qsizetype group = first; group < last; ++group, from += 4, into += 3) {
            const int a = values[from[0]], b = values[from[1]], c = values[from[2]], d = values[from[3]];
            // ORing the four values is negative exactly when one character was invalid.
            if ((a | b | c | d) < 0)
                return false;
            // Each character gives six bits, and the 24 bits split into three bytes, high byte
            // first.
            const quint32 bits = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6 | quint32(d);
            into[0] = uchar(bits >> 16);
            into[1] = uchar(bits >> 8);
            into[2] = uchar(bits);
        }
        return true;
    };
    // Parts of at least a megabyte each; the calling thread decodes the first.
    const qsizetype minimumGroupsPerPart = 1024 * 1024 / 3;
    // One part per full megabyte of groups, at least 1 and at most threads (or 1 if threads is
    // below 1). Example: 1,000,000 groups and 4 threads give 1000000/349525 = 2 parts.
    const int parts = int(std::clamp<qsizetype>(fullGroups / minimumGroupsPerPart, 1, std::max(1, threads)));
    bool valid = true;
    if (parts == 1) {
        valid = decodeGroups(0, fullGroups);
    } else {
        std::vector<std::thread> helpers;
        // The flags are char, not bool, because std::vector<bool> packs flags into shared words
        // that several threads would write at once.
        std::vector<char> partValid(size_t(parts), 1);
        // perPart rounds up so the parts cover every group, and the min clips the last part's
        // range. Each part writes only its own output bytes and flag.
        const qsizetype perPart = (fullGroups + parts - 1) / parts;
        for (int part = 1; part < parts; ++part)
            helpers.emplace_back([&, part] {
                partValid[size_t(part)] = decodeGroups(part * perPart, std::min(fullGroups, (part + 1) * perPart));
            });
        // The calling thread decodes part 0 while the helpers run. All helpers are joined before
        // the flags are read, since the lambdas capture locals by reference.
        partValid[0] = decodeGroups(0, std::min(fullGroups, perPart));
        for (std::thread &helper : helpers)
            helper.join();
        valid = std::all_of(partValid.begin(), partValid.end(), [](char ok) { return ok != 0; });
    }
    if (!valid)
        return std::nullopt;
    // The padded last group has two or three characters giving one or two bytes. Bits beyond those
    // bytes are dropped without being checked.
    if (padding) {
        in += fullGroups * 4;
        to += fullGroups * 3;
        const int a = values[in[0]], b = values[in[1]];
        const int c = padding == 1 ? values[in[2]] : 0;
        if ((a | b | c) < 0)
            return std::nullopt;
        const quint32 bits = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6;
        to[0] = uchar(bits >> 16);
        if (padding == 1)
            to[1] = uchar(bits >> 8);
    }
    return out;
}

QSize coveringSize(const QSize &source, const QSize &target)
{
    // Gives the smallest downscale that still covers target on both axes, keeping proportions. It
    // never enlarges, and an empty size returns source unchanged. Example: source 4000x3000 and
    // target 400x200 give factor max(0.1, 0.067) = 0.1, so the result is 400x300.
    if (source.isEmpty() || target.isEmpty())
        return source;
    const double factor = std::max(double(target.width()) / source.width(),
                                   double(target.height()) / source.height());
    if (factor >= 1.0)
        return source;
    return QSize(std::max(1, int(std::ceil(source.width() * factor))),
                 std::max(1, int(std::ceil(source.height() * factor))));
}

Decoded decode(const QByteArray &bytes)
{
    QByteArray data = bytes;
    // QBuffer takes a non-const array, so it wraps a copy of the bytes.
    QBuffer buffer(&data);
    QImageReader reader;
    if (!openReader(reader, buffer))
        return failure(Problem::NotAPicture, reader.errorString());

    const QSize size = reader.size();
    // Pictures above maximumStoredPixels are read at a reduced size with the same proportions. The
    // factor is the square root of the pixel ratio and sides are truncated, so the area lands at
    // or just under the limit, with each side at least 1.
    if (size.isValid() && qint64(size.width()) * size.height() > maximumStoredPixels) {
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
    if (!info.exists() || !info.isFile())
        return failure(Problem::NotALocalFile, info.exists() ? QStringLiteral("not a regular file")
                                                             : QStringLiteral("no such file"));
    if (info.size() > maximumFileBytes)
        return failure(Problem::TooLarge, QStringLiteral("larger than %1 MB").arg(maximumFileBytes / (1024 * 1024)));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failure(Problem::NotALocalFile, file.errorString());
    // Reading one byte past the limit catches a file that grew after the size check, without
    // reading all of it.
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
    // Only pictures tagged with a colour space other than sRGB are converted. Indexed and one-bit
    // formats are widened to 32-bit first.
    if (colorSpace.isValid() && colorSpace != QColorSpace(QColorSpace::SRgb)) {
        if (result.format() == QImage::Format_Indexed8 || result.format() == QImage::Format_Mono
            || result.format() == QImage::Format_MonoLSB)
            result = result.convertToFormat(result.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        result.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    }
    // Transparency is composed over white, so the result has no alpha channel, which JPEG cannot
    // store. Other formats become RGB32, or Grayscale8 for grey pictures.
    if (result.hasAlphaChannel()) {
        QImage flat(result.size(), QImage::Format_RGB32);
        flat.setColorSpace(result.colorSpace());
        flat.fill(Qt::white);
        QPainter painter(&flat);
        painter.drawImage(0, 0, result);
        painter.end();
        result = flat;
    } else if (result.format() != QImage::Format_RGB32 && result.format() != QImage::Format_Grayscale8) {
        result = result.convertToFormat(result.isGrayscale() ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    }
    // Tags sRGB in every case, including pictures that had no colour space.
    result.setColorSpace(QColorSpace(QColorSpace::SRgb));
    return result;
}

QByteArray encodeJpeg(const QImage &image, int quality)
{
    // Returns an empty array for a null image or a failed write, which convertFile reports as
    // EncodingFailed.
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
    // Scales only when coveringSize shrinks the picture. Opaque results become RGB32 and others
    // premultiplied ARGB32.
    QImage result = size == image.size() ? image : image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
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
    // A null image marks failure, and its problem and detail are passed through.
    if (decoded.image.isNull()) {
        result.problem = decoded.problem;
        result.detail = decoded.detail;
        return result;
    }
    // display and jpeg both come from the prepared sRGB image, so display is still set when
    // encoding fails.
    const QImage image = prepared(decoded.image);
    result.display = scaledForDisplay(image, coverSize);
    result.jpeg = encodeJpeg(image, jpegQuality);
    if (result.jpeg.isEmpty())
        result.problem = Problem::EncodingFailed;
    return result;
}

QImage decodeForDisplay(const QByteArray &bytes, const QSize &coverSize)
{
    QByteArray data = bytes;
    QBuffer buffer(&data);
    QImageReader reader;
    if (!openReader(reader, buffer))
        return {};
    QSize stored = reader.size();
    if (stored.isValid() && !coverSize.isEmpty()) {
        const bool swap = swapsAxes(reader.transformation());
        // The cover target is transposed for quarter-turned pictures because the stored size
        // precedes auto-transform. Example: stored 3000x4000 turned 90 degrees with cover 400x300
        // gives target 300x400 and scaled size 300x400, read upright as 400x300.
        const QSize target = swap ? coverSize.transposed() : coverSize;
        const QSize scaled = coveringSize(stored, target);
        if (scaled != stored)
            reader.setScaledSize(scaled);
    }
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return {};
    // Normalizes the format, and shrinks further if the read image still exceeds what covering
    // needs.
    return scaledForDisplay(image, coverSize);
}

} // namespace CardPicture
