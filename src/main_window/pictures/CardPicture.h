#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <functional>
#include <optional>

// Picture work of a card, safe to run on any thread. Pictures come from files,
// drops, week files and other people, so every input is untrusted: files must be
// local regular files of bounded size, the format is decided by the content, and
// decoding stays within Qt's allocation limit.
namespace CardPicture {

constexpr qint64 maximumFileBytes = 64LL * 1024 * 1024;
constexpr int jpegQuality = 80;
// Larger pictures are scaled down to this many pixels while they are decoded,
// which keeps a decode within the image reader's allocation limit.
constexpr qint64 maximumStoredPixels = 32LL * 1000 * 1000;

enum class Problem {
    None,
    NotALocalFile,  // missing, a folder, a device or a pipe
    TooLarge,       // the file is larger than maximumFileBytes
    NotAPicture,    // no format Qt can read (HEIC, PDF, text, ...)
    Undecodable,    // a picture format, but the data cannot be decoded
    EncodingFailed, // the JPEG could not be written
};

struct Decoded
{
    QImage image; // null on failure
    Problem problem = Problem::None;
    QString detail;
};

// The full-resolution picture with its EXIF orientation applied.
Decoded decode(const QByteArray &bytes);
Decoded readFile(const QString &path);

// The picture as a card stores it: sRGB, transparency flattened onto white.
QImage prepared(const QImage &image);
// JPEG bytes of the image at the quality (-1: the writer's default); empty on failure.
QByteArray encodeJpeg(const QImage &image, int quality);

struct Converted
{
    QByteArray jpeg; // the bytes to store; empty on failure
    QImage display;  // a copy at display size
    Problem problem = Problem::None;
    QString detail;
};
// A file given to a card: read, oriented, flattened, sRGB, JPEG at quality 80,
// and a display copy covering coverSize (device pixels).
Converted convertFile(const QString &path, const QSize &coverSize);

// A display copy of stored picture bytes, decoded at the smallest size that still
// covers coverSize (device pixels) with its aspect ratio kept; never enlarged.
// Null when the bytes are no readable picture.
QImage decodeForDisplay(const QByteArray &bytes, const QSize &coverSize);
// The same from a picture already in memory.
QImage scaledForDisplay(const QImage &image, const QSize &coverSize);

// Strict standard base64 as cards store it: padded, no line breaks or other
// characters outside the alphabet.
std::optional<QByteArray> decodeBase64(const QByteArray &text);
// decodeForDisplay of the bytes of a card's base64 text, decoded from the text
// as the picture is read (no decoded copy of the whole); JPEGs without the
// image reader's plugin (JpegDisplayDecoding). Nothing when the text is not
// strict base64; a null image when it holds no readable picture.
// WithoutPlugins decodes JPEGs only, which is safe before the application object
// exists (the image reader's plugins are found by it): other pictures give a
// null image then.
// `goOn`, when given, is asked before each piece of the text is read: once it
// says no, nothing more is read and the picture decoded so far is incomplete
// (a caller that stops a decode this way throws its result away).
enum class Decoders { All, WithoutPlugins };
std::optional<QImage> decodeBase64ForDisplay(const QByteArray &text, const QSize &coverSize,
                                             Decoders decoders = Decoders::All,
                                             const std::function<bool()> &goOn = {});

// The size that covers `target` with the aspect ratio of `source`, never larger
// than the source.
QSize coveringSize(const QSize &source, const QSize &target);

} // namespace CardPicture
