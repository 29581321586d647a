#include "JpegDisplayDecoding.h"

#include "CardPicture.h"

#include <QByteArray>
#include <QIODevice>
#include <QTransform>
#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <vector>

namespace JpegDisplayDecoding {

namespace {

// The largest decoded picture accepted, as the image reader's default
// allocation limit.
constexpr qint64 maximumDecodedBytes = 256LL * 1024 * 1024;

struct ErrorManager
{
    jpeg_error_mgr base{};
    std::jmp_buf jump{};
};

[[noreturn]] void exitWithJump(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorManager *>(info->err)->jump, 1);
}

// Warnings about damaged data are not printed: what can be decoded is shown.
void silence(j_common_ptr)
{
}

// The JPEG's bytes come from a device, a few kilobytes at a time.
struct DeviceSource
{
    jpeg_source_mgr base{};
    QIODevice *device = nullptr;
    std::array<JOCTET, 4096> buffer{};
};

void initSource(j_decompress_ptr)
{
}

boolean fillInputBuffer(j_decompress_ptr info)
{
    auto *source = reinterpret_cast<DeviceSource *>(info->src);
    qint64 count = source->device->read(reinterpret_cast<char *>(source->buffer.data()), qint64(source->buffer.size()));
    if (count <= 0) {
        // A truncated file ends as if its end marker were there.
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        count = 2;
    }
    source->base.next_input_byte = source->buffer.data();
    source->base.bytes_in_buffer = size_t(count);
    return TRUE;
}

void skipInputData(j_decompress_ptr info, long count)
{
    auto *source = reinterpret_cast<DeviceSource *>(info->src);
    while (count > long(source->base.bytes_in_buffer)) {
        count -= long(source->base.bytes_in_buffer);
        fillInputBuffer(info);
    }
    if (count > 0) {
        source->base.next_input_byte += count;
        source->base.bytes_in_buffer -= size_t(count);
    }
}

void termSource(j_decompress_ptr)
{
}

quint32 readNumber(const uchar *at, int bytes, bool bigEndian)
{
    quint32 value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= quint32(at[bigEndian ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    return value;
}

// The EXIF orientation (1 to 8), read as the image reader reads it: from the
// APP1 blocks joined, which must start with the EXIF block, and from the first
// orientation entry, which must hold one SHORT. 1 when there is none.
int exifOrientation(j_decompress_ptr info)
{
    QByteArray joined;
    for (jpeg_saved_marker_ptr marker = info->marker_list; marker; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 1)
            joined.append(reinterpret_cast<const char *>(marker->data), qsizetype(marker->data_length));
    }
    if (joined.size() < 6 + 8 || std::memcmp(joined.constData(), "Exif\0\0", 6) != 0)
        return 1;
    const auto *tiff = reinterpret_cast<const uchar *>(joined.constData()) + 6;
    // Cut to 32 bits, the size only gets smaller: the checks below stay safe.
    const quint32 size = quint32(std::min<qsizetype>(joined.size() - 6, 0xFFFFFFFF));
    bool bigEndian;
    if (std::memcmp(tiff, "MM", 2) == 0)
        bigEndian = true;
    else if (std::memcmp(tiff, "II", 2) == 0)
        bigEndian = false;
    else
        return 1;
    if (readNumber(tiff + 2, 2, bigEndian) != 0x2A)
        return 1;
    const quint32 directory = readNumber(tiff + 4, 4, bigEndian);
    if (directory > size - 2)
        return 1;
    const quint32 entries = readNumber(tiff + directory, 2, bigEndian);
    for (quint32 i = 0; i < entries; ++i) {
        const quint32 entry = directory + 2 + i * 12;
        if (entry + 12 > size)
            return 1;
        if (readNumber(tiff + entry, 2, bigEndian) != 0x0112)
            continue;
        if (readNumber(tiff + entry + 2, 2, bigEndian) != 3 || readNumber(tiff + entry + 4, 4, bigEndian) != 1)
            return 1;
        const quint32 value = readNumber(tiff + entry + 8, 2, bigEndian);
        return value >= 1 && value <= 8 ? int(value) : 1;
    }
    return 1;
}

// The EXIF orientation applied the way the image reader applies it.
QImage oriented(QImage image, int orientation)
{
    const bool rotate90 = orientation >= 5;
    bool mirror = false;
    bool flip = false;
    switch (orientation) {
    case 2:
        mirror = true;
        break;
    case 3:
        mirror = flip = true;
        break;
    case 4:
        flip = true;
        break;
    case 5:
        flip = true;
        break; // flip, then a quarter turn
    case 7:
        mirror = true;
        break; // mirror, then a quarter turn
    case 8:
        return image.transformed(QTransform().rotate(270));
    default:
        break;
    }
    if (mirror || flip)
        image = std::move(image).mirrored(mirror, flip);
    if (rotate90)
        image = image.transformed(QTransform().rotate(90));
    return image;
}

} // namespace

namespace {

struct Decoder
{
    jpeg_decompress_struct info{};
    ErrorManager errors;
    DeviceSource source;
};

// The decoding itself, left by a jump on a fatal error in the data: everything
// it fills lives with the caller, and nothing here needs unwinding. `tooLarge`
// tells a picture refused for the memory it would take.
bool run(Decoder &decoder, const QSize &coverSize, QImage *image, std::vector<JSAMPLE> *row, QSize *scaledSize,
         int *orientation, bool *tooLarge)
{
    jpeg_decompress_struct &info = decoder.info;
    if (setjmp(decoder.errors.jump))
        return false;
    jpeg_create_decompress(&info);
    info.src = &decoder.source.base;
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&info, TRUE);

    // A picture in several scans (progressive) is held whole by libjpeg while
    // it is read, two bytes a coefficient at any scale: a few bytes of header
    // can ask for gigabytes. Refused for good, of any colour space: the image
    // reader would hold it the same.
    if (jpeg_has_multiple_scans(&info)) {
        qint64 coefficients = 0;
        for (int i = 0; i < info.num_components; ++i) {
            const jpeg_component_info &component = info.comp_info[i];
            const qint64 h = component.h_samp_factor, v = component.v_samp_factor;
            coefficients += (qint64(component.width_in_blocks) + h - 1) / h * h
                * ((qint64(component.height_in_blocks) + v - 1) / v * v) * qint64(sizeof(JBLOCK));
        }
        if (coefficients > maximumDecodedBytes) {
            *tooLarge = true;
            return false;
        }
    }

    // Colour and grey pictures only; the others are left to the image reader.
    if (info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_RGB
        && info.jpeg_color_space != JCS_GRAYSCALE)
        return false;
    const bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
    info.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    *orientation = exifOrientation(&info);
    const QSize stored(int(info.image_width), int(info.image_height));
    *scaledSize = stored;
    if (!coverSize.isEmpty()) {
        const QSize target = *orientation >= 5 ? coverSize.transposed() : coverSize;
        *scaledSize = CardPicture::coveringSize(stored, target);
    }
    // libjpeg scales by eighths while it decodes: the smallest that still
    // covers the size asked for, as the image reader chooses it.
    if (*scaledSize != stored && !scaledSize->isEmpty()) {
        const double factor =
            std::min(double(stored.width()) / scaledSize->width(), double(stored.height()) / scaledSize->height());
        info.scale_num = std::clamp(int(std::ceil(8 / factor)), 1, 8);
        info.scale_denom = 8;
    }
    jpeg_calc_output_dimensions(&info);
    if (qint64(info.output_width) * info.output_height * 4 > maximumDecodedBytes)
        return false;
    *image = QImage(int(info.output_width), int(info.output_height),
                    grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    if (image->isNull())
        return false;
    row->resize(size_t(info.output_width) * 3);
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        const int y = int(info.output_scanline);
        JSAMPROW into = grey ? image->scanLine(y) : row->data();
        jpeg_read_scanlines(&info, &into, 1);
        if (grey)
            continue;
        auto *pixels = reinterpret_cast<QRgb *>(image->scanLine(y));
        const JSAMPLE *from = row->data();
        for (JDIMENSION x = 0; x < info.output_width; ++x, from += 3)
            pixels[x] = qRgb(from[0], from[1], from[2]);
    }
    jpeg_finish_decompress(&info);
    return true;
}

} // namespace

std::optional<QImage> decode(QIODevice &device, const QSize &coverSize)
{
    // Only what starts as a JPEG.
    char start[3];
    if (device.peek(start, 3) != 3 || std::memcmp(start, "\xFF\xD8\xFF", 3) != 0)
        return std::nullopt;

    Decoder decoder;
    decoder.info.err = jpeg_std_error(&decoder.errors.base);
    decoder.errors.base.error_exit = exitWithJump;
    decoder.errors.base.output_message = silence;
    decoder.source.device = &device;
    decoder.source.base.init_source = initSource;
    decoder.source.base.fill_input_buffer = fillInputBuffer;
    decoder.source.base.skip_input_data = skipInputData;
    decoder.source.base.resync_to_restart = jpeg_resync_to_restart;
    decoder.source.base.term_source = termSource;
    QImage image;
    std::vector<JSAMPLE> row;
    QSize scaledSize;
    int orientation = 1;
    bool tooLarge = false;
    const bool decoded = run(decoder, coverSize, &image, &row, &scaledSize, &orientation, &tooLarge);
    jpeg_destroy_decompress(&decoder.info);
    if (tooLarge)
        return QImage();
    if (!decoded || image.isNull())
        return std::nullopt;
    if (image.size() != scaledSize)
        image = image.scaled(scaledSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return CardPicture::scaledForDisplay(oriented(std::move(image), orientation), coverSize);
}

} // namespace JpegDisplayDecoding
