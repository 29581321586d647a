#pragma once

#include <QImage>
#include <QSize>
#include <optional>

class QIODevice;

// Display copies of JPEG pictures decoded with libjpeg itself, as the image
// reader's JPEG plugin decodes them (the same scaling while decoding, the same
// smooth scaling after, the EXIF orientation applied). Unlike the image reader
// it needs no plugin, so it is safe on any thread even before the application
// object exists. Safe for untrusted data.
namespace JpegDisplayDecoding {

// The picture on `device` as CardPicture::decodeForDisplay gives it: decoded at
// the smallest size that covers `coverSize` (device pixels) with its aspect
// ratio kept, never enlarged. Nothing when the
// data is not a JPEG, is a kind this decoder leaves to the image reader (CMYK,
// for one), or cannot be decoded; the device may have been read from then. A
// null image when it would take more memory to decode than is allowed (not to
// be handed to the image reader either).
std::optional<QImage> decode(QIODevice &device, const QSize &coverSize);

} // namespace JpegDisplayDecoding
