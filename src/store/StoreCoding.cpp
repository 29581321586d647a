/*
 * Encodes and decodes the store's two kinds of file, card files and year metadata files, together
 * with the UUID and date-time text both of them hold. Writing builds the JSON by hand, field by
 * field. encodeCardPieces can return the card as three pieces so that a large picture is never
 * copied, and encodeCard joins the pieces into one array. Every read goes through readDocument: it
 * fills the calling thread's read buffer through WholeFileRead, hands the bytes to a decoder, and
 * then lets the large buffers go. Cards are decoded by CardJsonDecoder; metadata is decoded by a
 * simdjson parser that each thread keeps. readMetadataFileIfPresent tells a missing metadata file
 * apart from a damaged one before it falls back on the full read.
 */
#include "StoreCoding.h"

#include "ByteRun.h"
#include "CardFileScan.h"
#include "CardJsonDecoder.h"
#include "CodingErrors.h"
#include "DepthLimitedJson.h"
#include "UuidText.h"
#include "WholeFileRead.h"

#include <QDate>
#include <QFile>
#include <QTime>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <simdjson.h>
#include <unistd.h>
#include <utility>

using CodingErrors::setError;
using CodingErrors::typeError;

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads n decimal digits at text[pos]; -1 when any is not a digit.
int digits(std::string_view text, size_t pos, size_t n)
{
    // The caller must make sure that pos + n is within text, because nothing here checks the
    // length. parseInternetDateTime does this by checking the size first. For example, "2024"
    // builds up as 2, 20, 202, 2024.
    int value = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (!isDigit(text[i]))
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether text goes into a JSON string literal as it is: no '"', '\' or
// control character. Checked in blocks without a branch per byte: pictures are
// megabytes of text.
bool needsNoEscapes(const char *data, qsizetype size)
{
    // Bytes 0x00–0x1F, '"' and '\' map to zero and every other byte maps to one, so UTF-8 bytes of
    // 0x80 and above pass as plain. The text needs no escapes only when the leading run measured
    // against this table covers all size bytes.
    static constexpr auto plain = [] {
        std::array<unsigned char, 256> table{};
        for (int c = 0x20; c < 256; ++c)
            table[size_t(c)] = c != '"' && c != '\\';
        return table;
    }();
    return leadingByteRun(data, size_t(size), plain) == size_t(size);
}

// Appends a JSON string literal; only '"', '\' and control characters need escapes.
void appendJsonString(QByteArray &out, const char *data, qsizetype size)
{
    static const char hex[] = "0123456789abcdef";
    out.append('"');
    if (needsNoEscapes(data, size)) {
        out.append(data, size);
        out.append('"');
        return;
    }
    // runStart marks where the bytes still to be copied as they are begin. Each byte that needs an
    // escape first flushes the run before it, and then the run starts again after that byte.
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(data + runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        default: {
            const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(escaped, 6);
        }
        }
    }
    out.append(data + runStart, size - runStart);
    out.append('"');
}

// Metadata files are parsed whole, no deeper than any other outside JSON.
simdjson::dom::parser &threadParser()
{
    // thread_local gives each thread its own parser, because a simdjson parser holds the state of
    // its last document. The depth it is given caps how deeply nested a metadata file may be.
    thread_local simdjson::dom::parser parser = [] {
        simdjson::dom::parser made;
        // Should this fail, the parser keeps simdjson's own limit (1024 levels).
        const simdjson::error_code allocated = made.allocate(4096, size_t(DepthLimitedJson::maxDepth));
        (void)allocated;
        return made;
    }();
    return parser;
}

// A whole number that fits the range, whatever JSON spelling it has (1, 1.0, 1e0).
template <typename Int>
std::optional<Int> wholeNumber(const simdjson::dom::element &value)
{
    using namespace simdjson::dom;
    // INT64 is checked against both bounds, while UINT64 only needs the upper bound. A DOUBLE must
    // be finite, have no fraction and lie in range. For example, 1.0 gives 1, 1.5 is refused, and
    // 3e9 is refused for qint32.
    switch (value.type()) {
    case element_type::INT64: {
        const int64_t v = value.get_int64().value_unsafe();
        if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max())
            return std::nullopt;
        return Int(v);
    }
    case element_type::UINT64: {
        const uint64_t v = value.get_uint64().value_unsafe();
        if (v > uint64_t(std::numeric_limits<Int>::max()))
            return std::nullopt;
        return Int(v);
    }
    case element_type::DOUBLE: {
        const double v = value.get_double().value_unsafe();
        if (!std::isfinite(v) || v != std::trunc(v) || v < double(std::numeric_limits<Int>::min())
            || v > double(std::numeric_limits<Int>::max()))
            return std::nullopt;
        return Int(v);
    }
    default:
        return std::nullopt;
    }
}

// "id" and "displayOrder" are required, while "year" and "language" are optional and may be null,
// which leaves them unset. Keys that are not known are skipped. The first key that is wrong ends
// the decode with its error.
std::optional<StoreCoding::TimelineMetadata> decodeMetadataElement(const simdjson::dom::element &root, QString *error)
{
    using namespace simdjson::dom;
    object fields;
    if (root.get_object().get(fields) != simdjson::SUCCESS) {
        setError(error, QStringLiteral("the file does not hold a JSON object"));
        return std::nullopt;
    }
    StoreCoding::TimelineMetadata metadata;
    bool hasId = false;
    bool hasOrder = false;
    // When a key appears twice, the later value overwrites the earlier one. The language text is
    // taken as it stands, with no check against the known language codes.
    for (const key_value_pair field : fields) {
        const element &value = field.value;
        const bool isNull = value.type() == element_type::NULL_VALUE;
        if (field.key == "id") {
            std::optional<QUuid> id;
            if (value.type() == element_type::STRING)
                id = StoreCoding::parseUuid(value.get_string().value_unsafe());
            if (!id) {
                setError(error, QStringLiteral("\"id\" is not a UUID string"));
                return std::nullopt;
            }
            metadata.id = *id;
            hasId = true;
        } else if (field.key == "displayOrder") {
            const std::optional<qint32> order = wholeNumber<qint32>(value);
            if (!order) {
                setError(error, QStringLiteral("\"displayOrder\" is not a whole 32-bit number"));
                return std::nullopt;
            }
            metadata.displayOrder = *order;
            hasOrder = true;
        } else if (field.key == "year") {
            if (isNull) {
                metadata.year.reset();
                continue;
            }
            const std::optional<int> year = wholeNumber<int>(value);
            if (!year) {
                setError(error, QStringLiteral("\"year\" is not a whole number"));
                return std::nullopt;
            }
            metadata.year = *year;
        } else if (field.key == "language") {
            if (isNull) {
                metadata.language.reset();
            } else if (value.type() == element_type::STRING) {
                const std::string_view text = value.get_string().value_unsafe();
                metadata.language = QString::fromUtf8(text.data(), qsizetype(text.size()));
            } else {
                setError(error, typeError("language", "a string"));
                return std::nullopt;
            }
        }
    }
    // When both required keys are missing, the message names "id".
    if (!hasId || !hasOrder) {
        setError(error,
                 QStringLiteral("the required key \"%1\" is missing")
                     .arg(hasId ? QStringLiteral("displayOrder") : QStringLiteral("id")));
        return std::nullopt;
    }
    return metadata;
}

// Metadata from JSON (small files, read whole).
std::optional<StoreCoding::TimelineMetadata> decodeMetadataBytes(const QByteArray &json, QString *error)
{
    simdjson::dom::element root;
    // simdjson reads a few bytes past the end of the data. When the buffer's spare capacity
    // already holds WholeFileRead::padding bytes, the bytes are parsed where they lie. Otherwise
    // the last argument tells simdjson to copy them into a padded buffer of its own.
    const bool padded = json.capacity() - json.size() >= WholeFileRead::padding;
    const simdjson::error_code code = threadParser().parse(json.constData(), size_t(json.size()), !padded).get(root);
    if (code != simdjson::SUCCESS) {
        setError(error, QString::fromUtf8(simdjson::error_message(code)));
        return std::nullopt;
    }
    return decodeMetadataElement(root, error);
}

// Reads a whole file (at most maxSize bytes) into the thread's read buffer and
// decodes it as one record; `decode` is given the buffer, which it may take.
template <typename Decode>
auto readDocument(const QString &path, qint64 maxSize, QString *error, Decode decode,
                  const WholeFileRead::Landed &landed = {}, StoreCoding::ReadFailure *failure = nullptr)
    -> decltype(decode(std::declval<QByteArray &>(), error))
{
    QByteArray &buffer = WholeFileRead::threadBuffer();
    // The record starts empty and stays empty when the file cannot be read; the read itself then
    // sets failure. When the bytes were read but did not decode, failure becomes notACard. The
    // large buffers are released on every path, whether or not the read succeeded.
    decltype(decode(buffer, error)) record;
    if (WholeFileRead::read(path, maxSize, buffer, error, landed, failure)) {
        record = decode(buffer, error);
        if (!record && failure)
            *failure = StoreCoding::ReadFailure::notACard;
    }
    WholeFileRead::releaseLargeBuffer();
    CardJsonDecoder::releaseLargeParser();
    return record;
}

} // namespace

// Only the 36-character form is accepted: hex groups of 8-4-4-4-12 separated by '-', in either
// letter case, with no braces. Every group has an even length, so no hex pair ever straddles a
// hyphen. The 16 bytes are read in the order the text gives them.
std::optional<QUuid> StoreCoding::parseUuid(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    uchar bytes[16];
    int byte = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[byte++] = uchar(high << 4 | low);
        i += 2;
    }
    return QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char *>(bytes), 16));
}

// Only whole seconds are accepted, as "Z" at 20 characters or as a ±hh:mm offset at 25. A month or
// day of 0 passes the digit checks, but QDate then rejects it.
std::optional<QDateTime> StoreCoding::parseInternetDateTime(std::string_view text)
{
    // 2024-03-04T09:30:00Z or 2024-03-04T09:30:00+01:00
    if (text.size() != 20 && text.size() != 25)
        return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    if (year < 1 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0
        || second > 59)
        return std::nullopt;
    const QDate date(year, month, day);
    if (!date.isValid())
        return std::nullopt;
    int offsetSeconds = 0;
    if (text.size() == 20) {
        if (text[19] != 'Z')
            return std::nullopt;
    } else {
        const char sign = text[19];
        if ((sign != '+' && sign != '-') || text[22] != ':')
            return std::nullopt;
        const int offsetHours = digits(text, 20, 2);
        const int offsetMinutes = digits(text, 23, 2);
        if (offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59)
            return std::nullopt;
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (sign == '-' ? -1 : 1);
    }
    // The clock time is first read as if it were UTC, and then the offset is taken away. For
    // example, 09:30:00+01:00 becomes 08:30:00 UTC, and 09:30:00-02:30 becomes 12:00:00 UTC.
    const QDateTime local(date, QTime(hour, minute, second), Qt::UTC);
    return local.addSecs(-offsetSeconds);
}

// The result is always written in UTC with "Z", and the milliseconds are dropped. Years outside
// 1–9999 are refused because they do not fit the four-digit field, and parseInternetDateTime
// refuses a year below 1.
std::optional<QByteArray> StoreCoding::formatInternetDateTime(const QDateTime &dateTime)
{
    if (!dateTime.isValid())
        return std::nullopt;
    const QDateTime utc = dateTime.toUTC();
    const QDate date = utc.date();
    const QTime time = utc.time();
    if (date.year() < 1 || date.year() > 9999)
        return std::nullopt;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", date.year(), date.month(), date.day(),
                  time.hour(), time.minute(), time.second());
    return QByteArray(buffer);
}

std::optional<QByteArray> StoreCoding::encodeCard(const CardFileContent &card, QString *error)
{
    std::optional<QList<QByteArray>> pieces = encodeCardPieces(card, error);
    if (!pieces)
        return std::nullopt;
    // A single piece is handed back as it is. Several pieces are joined into one array whose size
    // is reserved beforehand.
    if (pieces->size() == 1)
        return pieces->takeFirst();
    qsizetype size = 0;
    for (const QByteArray &piece : *pieces)
        size += piece.size();
    QByteArray out;
    out.reserve(size);
    for (const QByteArray &piece : *pieces)
        out.append(piece);
    return out;
}

// Checks go from cheapest to dearest: first the date, then the picture alone, then the raw notes
// and picture together, and last the finished text. That last check is needed because escaping can
// make the text up to six times longer than the control characters it replaces.
std::optional<QList<QByteArray>> StoreCoding::encodeCardPieces(const CardFileContent &card, QString *error)
{
    const std::optional<QByteArray> timestamp = formatInternetDateTime(card.timestamp);
    if (!timestamp) {
        setError(error, QStringLiteral("the card's date cannot be written as an ISO 8601 date-time"));
        return std::nullopt;
    }
    // Never write a file the reader would refuse: the card could not be
    // loaded again, nor saved over.
    const auto tooLarge = [error] {
        setError(
            error,
            QStringLiteral("the card is larger than %1 bytes, the most a card file may hold").arg(maxCardFileSize));
        return std::nullopt;
    };
    if (card.imageData && card.imageData->size() > maxCardFileSize)
        return tooLarge();
    const QByteArray notes = card.notes ? card.notes->toUtf8() : QByteArray();
    if (notes.size() + (card.imageData ? card.imageData->size() : 0) > maxCardFileSize)
        return tooLarge();
    // A picture's text that needs no escapes (base64 never does) is written
    // from the card's own bytes, not copied behind the rest of the file.
    const bool pictureAsIs = card.imageData && needsNoEscapes(card.imageData->constData(), card.imageData->size());
    QByteArray out;
    // The extra 128 bytes cover the fixed keys, the id and the timestamp. The picture is only
    // counted when it will be copied into out.
    out.reserve(128 + notes.size() + (card.imageData && !pictureAsIs ? card.imageData->size() : 0));
    out.append("{\n  \"id\" : \"");
    out.append(uuidText(card.id).toLatin1());
    out.append("\",\n  \"timestamp\" : \"");
    out.append(*timestamp);
    out.append('"');
    if (card.notes) {
        out.append(",\n  \"notes\" : ");
        appendJsonString(out, notes.constData(), notes.size());
    }
    QList<QByteArray> pieces;
    if (card.imageData) {
        out.append(",\n  \"imageData\" : ");
        // The three pieces are the text up to the picture's opening quote, the picture bytes
        // themselves, and the closing quote with the end of the object. Their total size is
        // checked against maxCardFileSize before they are returned.
        if (pictureAsIs) {
            out.append('"');
            const QByteArray end("\"\n}");
            if (out.size() + card.imageData->size() + end.size() > maxCardFileSize)
                return tooLarge();
            pieces = {out, *card.imageData, end};
            return pieces;
        }
        appendJsonString(out, card.imageData->constData(), card.imageData->size());
    }
    out.append("\n}");
    if (out.size() > maxCardFileSize)
        return tooLarge();
    pieces = {out};
    return pieces;
}

std::optional<CardFileContent> StoreCoding::readCardFile(const QString &path, QString *error)
{
    return readCardFile(path, error, nullptr);
}

// The scan is told about each piece of the file as it lands in the buffer. When it found where the
// picture text starts, its findings go to the decoder. The buffer is passed too, so that the
// decoder may take it over as the card's picture.
std::optional<CardFileContent> StoreCoding::readCardFile(const QString &path, QString *error, ReadFailure *failure)
{
    // The read buffer may become the card's picture (then the next read makes
    // a new one). The picture's text is checked as it is read.
    CardFileScan scan;
    return readDocument(
        path, maxCardFileSize, error,
        [&](QByteArray &buffer, QString *error) {
            const CardFileScan::PictureText text = scan.text();
            return CardJsonDecoder::decode(buffer.constData(), size_t(buffer.size()), error, &buffer,
                                           scan.startFound() ? &text : nullptr);
        },
        [&scan](char *buffer, size_t at, const char *piece, size_t size) { scan.landed(buffer, at, piece, size); },
        failure);
}

// id and displayOrder are always written. year and language are left out when they are unset,
// which decodeMetadataElement reads back as unset.
QByteArray StoreCoding::encodeMetadata(const TimelineMetadata &metadata)
{
    QByteArray out("{\n  \"id\" : \"");
    out.append(uuidText(metadata.id).toLatin1());
    out.append("\",\n  \"displayOrder\" : ");
    out.append(QByteArray::number(metadata.displayOrder));
    if (metadata.year) {
        out.append(",\n  \"year\" : ");
        out.append(QByteArray::number(*metadata.year));
    }
    if (metadata.language) {
        const QByteArray language = metadata.language->toUtf8();
        out.append(",\n  \"language\" : ");
        appendJsonString(out, language.constData(), language.size());
    }
    out.append("\n}");
    return out;
}

std::optional<StoreCoding::TimelineMetadata> StoreCoding::readMetadataFile(const QString &path, QString *error)
{
    return readDocument(path, maxMetadataFileSize, error, &decodeMetadataBytes);
}

// missing is cleared first so that callers can test it on every return. It is set only when open
// fails with ENOENT. Any other failure to open goes to the full read, so that its error text is
// reported.
std::optional<StoreCoding::TimelineMetadata> StoreCoding::readMetadataFileIfPresent(const QString &path, bool *missing,
                                                                                    QString *error)
{
    *missing = false;
    // O_CLOEXEC keeps the descriptor from being inherited by a process started meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            *missing = true;
            return std::nullopt;
        }
        // Anything else: the full read says what is wrong, in its own words.
        return readMetadataFile(path, error);
    }
    // A metadata file is a few dozen bytes: a small buffer, read until the end.
    constexpr qsizetype smallFile = 4096;
    QByteArray &buffer = WholeFileRead::threadBuffer();
    WholeFileRead::reserve(buffer, smallFile);
    buffer.resize(smallFile);
    qsizetype done = 0;
    bool failed = false;
    for (;;) {
        // A read interrupted by a signal (EINTR) is tried again. A return of 0 means the end of
        // the file has been reached.
        const ssize_t n = ::read(fd, buffer.data() + done, size_t(smallFile - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        done += n;
        // When the buffer is filled, the file may be longer than that, so the loop stops here. The
        // full read then applies maxMetadataFileSize, including to a file of exactly 4096 bytes.
        if (done == smallFile)
            break;
    }
    ::close(fd);
    // Unreadable (a folder by that name, a read error) or larger than a small
    // file: the full read takes over.
    if (failed || done == smallFile)
        return readMetadataFile(path, error);
    buffer.resize(done);
    return decodeMetadataBytes(buffer, error);
}
