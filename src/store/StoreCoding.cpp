#include "StoreCoding.h"

#include "ByteRun.h"
#include "DepthLimitedJson.h"
#include "PresentPages.h"
#include "UuidText.h"

#include <QDate>
#include <QFile>
#include <QTime>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <limits>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr qsizetype kPadding = qsizetype(simdjson::SIMDJSON_PADDING);

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads n decimal digits at text[pos]; -1 when any is not a digit.
int digits(std::string_view text, size_t pos, size_t n)
{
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

QString typeError(const char *key, const char *expected)
{
    return QStringLiteral("value of \"%1\" is not %2").arg(QLatin1String(key), QLatin1String(expected));
}

// Metadata files are parsed whole, no deeper than any other outside JSON.
simdjson::dom::parser &threadParser()
{
    thread_local simdjson::dom::parser parser = [] {
        simdjson::dom::parser made;
        // Should this fail, the parser keeps simdjson's own limit (1024 levels).
        const simdjson::error_code allocated = made.allocate(4096, size_t(DepthLimitedJson::maxDepth));
        (void)allocated;
        return made;
    }();
    return parser;
}

// Card files are read value by value: their picture text, most of a file, is
// copied once, straight from the file's bytes, instead of through the parser's
// own string buffer first.
simdjson::ondemand::parser &threadCardParser()
{
    thread_local simdjson::ondemand::parser parser;
    return parser;
}

// A reading thread's buffer and parser are kept between files, but not when
// they have grown large.
constexpr qsizetype kKeptBufferSize = 16 * 1024 * 1024;

QByteArray &threadReadBuffer()
{
    thread_local QByteArray buffer;
    return buffer;
}

void releaseLargeThreadBuffers()
{
    QByteArray &buffer = threadReadBuffer();
    if (buffer.capacity() > kKeptBufferSize)
        buffer = QByteArray();
    simdjson::ondemand::parser &cardParser = threadCardParser();
    if (cardParser.capacity() > size_t(kKeptBufferSize))
        cardParser = simdjson::ondemand::parser();
}

// Makes the read buffer ready for a file of size bytes plus the parser's padding.
void ensureReadBufferCapacity(QByteArray &buffer, qsizetype size)
{
    if (buffer.capacity() < size + kPadding)
        buffer.reserve(size + kPadding);
}

// From this size on, a read buffer's pages are made present before the read:
// one call instead of one fault per page as the read fills them and as the
// picture's text is checked after it.
constexpr qsizetype kPopulatedBufferSize = 64 * 1024;

// How much of a large file one read brings in: small enough for its bytes to
// be still in the cache when `landed` looks at them.
constexpr qint64 kReadPiece = 256 * 1024;

// Reads a whole file into buffer (reusing its memory), leaving room for the
// parser's padding. With `landed`, the file is read in pieces, straight into
// the buffer, and `landed` is given the buffer's bytes and how many of them
// are read after each one.
void setFailure(StoreCoding::ReadFailure *failure, StoreCoding::ReadFailure value)
{
    if (failure)
        *failure = value;
}

// Why a file could not be opened: nothing at the path (a dangling link
// included), or something there that cannot be opened.
StoreCoding::ReadFailure openFailure(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return StoreCoding::ReadFailure::absent;
    return StoreCoding::ReadFailure::unreadable;
}

bool readWholeFile(const QString &path, qint64 maxSize, QByteArray &buffer, QString *error,
                   const std::function<void(const char *, size_t)> &landed = {},
                   StoreCoding::ReadFailure *failure = nullptr)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        setError(error, file.errorString());
        if (failure)
            *failure = openFailure(path);
        return false;
    }
    const qint64 size = file.size();
    if (size > maxSize) {
        setError(error, QStringLiteral("the file is larger than %1 bytes").arg(maxSize));
        setFailure(failure, StoreCoding::ReadFailure::notACard);
        return false;
    }
    ensureReadBufferCapacity(buffer, qsizetype(size));
    buffer.resize(qsizetype(size));
    if (qsizetype(size) >= kPopulatedBufferSize)
        makePagesPresent(buffer.data(), size_t(size));
    qint64 done = 0;
    while (done < size) {
        const qint64 n = file.read(buffer.data() + done, landed ? std::min(size - done, kReadPiece) : size - done);
        if (n < 0) {
            setError(error, file.errorString());
            setFailure(failure, StoreCoding::ReadFailure::unreadable);
            return false;
        }
        if (n == 0)
            break;
        done += n;
        if (landed)
            landed(buffer.constData(), size_t(done));
    }
    if (done != size) {
        setError(error, QStringLiteral("the file changed while it was read"));
        setFailure(failure, StoreCoding::ReadFailure::unreadable);
        return false;
    }
    return true;
}

// A whole number that fits the range, whatever JSON spelling it has (1, 1.0, 1e0).
template <typename Int>
std::optional<Int> wholeNumber(const simdjson::dom::element &value)
{
    using namespace simdjson::dom;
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

// Checks a value the card does not use as thoroughly as a full parse would:
// well-formed strings, numbers and literals, nested at most as deep as any
// outside JSON may be. `depth` is the nesting level of the value itself.
simdjson::error_code validateValue(simdjson::ondemand::value value, int depth)
{
    using namespace simdjson::ondemand;
    json_type type;
    if (const simdjson::error_code code = value.type().get(type))
        return code;
    if ((type == json_type::object || type == json_type::array) && depth > DepthLimitedJson::maxDepth)
        return simdjson::DEPTH_ERROR;
    switch (type) {
    case json_type::object: {
        object members;
        if (const simdjson::error_code code = value.get_object().get(members))
            return code;
        for (auto member : members) {
            field each;
            std::string_view key;
            if (const simdjson::error_code code = std::move(member).get(each))
                return code;
            if (const simdjson::error_code code = each.unescaped_key().get(key))
                return code;
            if (const simdjson::error_code code = validateValue(each.value(), depth + 1))
                return code;
        }
        return simdjson::SUCCESS;
    }
    case json_type::array: {
        array items;
        if (const simdjson::error_code code = value.get_array().get(items))
            return code;
        for (auto item : items) {
            simdjson::ondemand::value element;
            if (const simdjson::error_code code = std::move(item).get(element))
                return code;
            if (const simdjson::error_code code = validateValue(element, depth + 1))
                return code;
        }
        return simdjson::SUCCESS;
    }
    case json_type::string: {
        std::string_view text;
        return value.get_string().get(text);
    }
    case json_type::number: {
        simdjson::ondemand::number number;
        return value.get_number().get(number);
    }
    case json_type::boolean: {
        bool flag;
        return value.get_bool().get(flag);
    }
    case json_type::null: {
        bool isNull = false;
        if (const simdjson::error_code code = value.is_null().get(isNull))
            return code;
        return isNull ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
    }
    return simdjson::INCORRECT_TYPE;
}

// The text of a string value that holds no escapes, as it stands in the
// document.
std::optional<std::string_view> unescapedStringText(simdjson::ondemand::value value)
{
    std::string_view token = value.raw_json_token();
    while (!token.empty()
           && (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' || token.back() == '\t'))
        token.remove_suffix(1);
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"'
        && !std::memchr(token.data() + 1, '\\', token.size() - 2))
        return token.substr(1, token.size() - 2);
    return std::nullopt;
}

// The text of a string value, unescaped. A string without escapes is copied
// straight from the document.
simdjson::error_code stringBytes(simdjson::ondemand::value value, QByteArray *bytes)
{
    if (const std::optional<std::string_view> text = unescapedStringText(value)) {
        *bytes = QByteArray(text->data(), qsizetype(text->size()));
        return simdjson::SUCCESS;
    }
    std::string_view text;
    if (const simdjson::error_code code = value.get_string().get(text))
        return code;
    *bytes = QByteArray(text.data(), qsizetype(text.size()));
    return simdjson::SUCCESS;
}

// Where the text of the card's top-level "imageData" string begins (its first
// byte), found with a light scan of the keys and values before it; nothing
// when the bytes up to it are not there or not as expected. The scan checks
// nothing else: the rest of the document is parsed around the picture's text
// (decodeCardJson).
std::optional<size_t> findPictureTextStart(const char *json, size_t size)
{
    size_t i = 0;
    const auto skipSpace = [&] {
        while (i < size && (json[i] == ' ' || json[i] == '\n' || json[i] == '\r' || json[i] == '\t'))
            ++i;
    };
    // Past the string that starts at json[i]; false when it does not end.
    const auto skipString = [&] {
        for (++i; i < size; ++i) {
            if (json[i] == '\\')
                ++i;
            else if (json[i] == '"')
                return ++i, true;
        }
        return false;
    };
    skipSpace();
    if (i >= size || json[i] != '{')
        return std::nullopt;
    ++i;
    for (;;) {
        skipSpace();
        if (i >= size || json[i] != '"')
            return std::nullopt;
        const size_t keyStart = i + 1;
        if (!skipString())
            return std::nullopt;
        const std::string_view key(json + keyStart, i - 1 - keyStart);
        skipSpace();
        if (i >= size || json[i] != ':')
            return std::nullopt;
        ++i;
        skipSpace();
        if (key == "imageData" && i < size && json[i] == '"')
            return i + 1;
        // Past the value, to the ',' or '}' after it.
        size_t depth = 0;
        for (;; ++i) {
            if (i >= size)
                return std::nullopt;
            const char c = json[i];
            if (c == '"') {
                if (!skipString())
                    return std::nullopt;
                --i;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0)
                    break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        if (json[i] != ',')
            return std::nullopt;
        ++i;
    }
}

using PictureText = std::optional<std::pair<size_t, size_t>>;

// Finds, as a card file's bytes land in its buffer piece by piece, where the
// text of its top-level "imageData" string lies (from its first byte to its
// closing quote) when it can be taken as it stands: ASCII without escapes, as
// a picture's base64 text is. Each piece is checked right after it is read,
// while its bytes are still in the cache, so the picture's text is gone over
// once, not read from memory again after the whole file. Anything else leaves
// the whole document to the parser.
class PictureTextFinder
{
public:
    // The bytes before the picture (id, date, notes) are looked for in the
    // first piece only: a scan of them begins at the file's start each time.
    void landed(const char *json, size_t done)
    {
        if (m_done)
            return;
        if (!m_begin) {
            m_begin = findPictureTextStart(json, done);
            if (!m_begin) {
                m_done = true;
                return;
            }
            m_checked = *m_begin;
        }
        const size_t run = plainAsciiRun(json + m_checked, done - m_checked);
        m_checked += run;
        if (m_checked < done) {
            m_done = true;
            if (json[m_checked] == '"')
                m_text = std::pair{*m_begin, m_checked};
        }
    }

    // Whether the first piece held the bytes before the picture; if not, the
    // whole document is to be looked at again once it is read.
    bool startFound() const { return m_begin.has_value(); }
    // Once every byte has landed.
    PictureText text() const { return m_text; }

private:
    std::optional<size_t> m_begin;
    size_t m_checked = 0; // the text from m_begin up to here is plain
    bool m_done = false;
    PictureText m_text;
};

// The same, for bytes that are all there.
PictureText findPlainPictureText(const char *json, size_t size)
{
    PictureTextFinder finder;
    finder.landed(json, size);
    return finder.text();
}

bool failedWith(QString *error, simdjson::error_code code)
{
    setError(error, QString::fromUtf8(simdjson::error_message(code)));
    return false;
}

// The JSON of a card as the parser is given it: with the picture's text, when
// there is one, taken out (an empty string stands in its place).
class JsonAroundPicture
{
public:
    JsonAroundPicture(const char *json, size_t size, const PictureText &picture) : m_json(json), m_size(size)
    {
        if (!picture)
            return;
        m_size = size - (picture->second - picture->first);
        m_around.reserve(qsizetype(m_size) + kPadding);
        m_around.append(json, qsizetype(picture->first));
        m_around.append(json + picture->second, qsizetype(size - picture->second));
        m_pictureToken = m_around.constData() + picture->first - 1;
    }
    const char *data() const { return m_pictureToken ? m_around.constData() : m_json; }
    size_t size() const { return m_size; }
    // Where the picture's empty string stands in data(); null without a picture.
    const char *pictureToken() const { return m_pictureToken; }

private:
    const char *m_json;
    size_t m_size;
    QByteArray m_around;
    const char *m_pictureToken = nullptr;
};

// What the members of a card's object gave.
struct CardFields
{
    CardFileContent card;
    bool hasId = false;
    bool hasTimestamp = false;
    // The card's picture is the text taken out (the last "imageData" counts).
    bool pictureTaken = false;
};

// "id" or "timestamp": a string, read strictly.
bool decodeCardKey(simdjson::ondemand::value value, bool isId, bool isString, CardFields &fields, QString *error)
{
    std::string_view text;
    if (!isString) {
        setError(error, isId ? typeError("id", "a string") : typeError("timestamp", "a date-time string"));
        return false;
    }
    if (const simdjson::error_code code = value.get_string().get(text))
        return failedWith(error, code);
    if (isId) {
        const std::optional<QUuid> id = StoreCoding::parseUuid(text);
        if (!id) {
            setError(error, QStringLiteral("\"id\" is not a UUID"));
            return false;
        }
        fields.card.id = *id;
        fields.hasId = true;
        return true;
    }
    const std::optional<QDateTime> timestamp = StoreCoding::parseInternetDateTime(text);
    if (!timestamp) {
        setError(error, QStringLiteral("\"timestamp\" is not an ISO 8601 internet date-time"));
        return false;
    }
    fields.card.timestamp = *timestamp;
    fields.hasTimestamp = true;
    return true;
}

// "notes" or "imageData": a string or null. The picture is the string that
// starts where its text was taken out (`pictureToken`), or else one the parser reads.
bool decodeCardText(simdjson::ondemand::value value, bool isNotes, bool isNull, bool isString,
                    const char *pictureToken, CardFields &fields, QString *error)
{
    if (!isNull && !isString) {
        setError(error, typeError(isNotes ? "notes" : "imageData", "a string"));
        return false;
    }
    if (!isNotes) {
        fields.pictureTaken = isString && value.raw_json_token().data() == pictureToken;
        if (fields.pictureTaken) {
            fields.card.imageData = QByteArray();
            return true;
        }
    }
    QByteArray bytes;
    if (isString) {
        if (const simdjson::error_code code = stringBytes(value, &bytes))
            return failedWith(error, code);
    }
    if (isNotes)
        fields.card.notes = isNull ? std::nullopt : std::optional<QString>(QString::fromUtf8(bytes));
    else
        fields.card.imageData = isNull ? std::nullopt : std::optional<QByteArray>(std::move(bytes));
    return true;
}

// One member of a card's object; a member the card does not use is checked as
// thoroughly as a full parse would.
bool decodeCardMember(simdjson::ondemand::field &member, const char *pictureToken, CardFields &fields, QString *error)
{
    using namespace simdjson::ondemand;
    std::string_view key;
    json_type type;
    if (const simdjson::error_code code = member.unescaped_key().get(key))
        return failedWith(error, code);
    simdjson::ondemand::value value = member.value();
    if (const simdjson::error_code code = value.type().get(type))
        return failedWith(error, code);
    bool isNull = false;
    if (type == json_type::null) {
        if (const simdjson::error_code code = value.is_null().get(isNull); code || !isNull)
            return failedWith(error, code ? code : simdjson::N_ATOM_ERROR);
    }
    const bool isString = type == json_type::string;
    if (key == "id" || key == "timestamp")
        return decodeCardKey(value, key == "id", isString, fields, error);
    if (key == "notes" || key == "imageData")
        return decodeCardText(value, key == "notes", isNull, isString, pictureToken, fields, error);
    if (const simdjson::error_code code = validateValue(value, 2))
        return failedWith(error, code);
    return true;
}

// The picture's text [first, second) of the JSON as the card's picture. With
// `readBuffer` (the buffer that holds the JSON, which the caller gives up) a
// picture that fills most of it is that buffer itself, cut down to the picture.
QByteArray takePictureText(const char *json, const std::pair<size_t, size_t> &picture, QByteArray *readBuffer)
{
    const qsizetype begin = qsizetype(picture.first);
    const qsizetype length = qsizetype(picture.second - picture.first);
    if (readBuffer && readBuffer->constData() == json && length >= readBuffer->capacity() / 2) {
        // Cut from the front, which moves no bytes, then from the back.
        readBuffer->remove(0, begin);
        readBuffer->truncate(length);
        return std::exchange(*readBuffer, QByteArray());
    }
    return QByteArray(json + begin, length);
}

// Decodes a card from `size` bytes of JSON with at least kPadding readable
// bytes after them. The picture's text, most of a file, is not given to the
// parser: it is found and checked in one pass (PictureTextFinder, given as
// `pictureText` when the read has run it already), the
// document around it, with an empty string in its place, is parsed, and the
// picture is the text as it stands. With `readBuffer` (the buffer that holds
// the JSON, which the caller gives up) a picture that fills most of it is that
// buffer itself, cut down to the picture: no copy of megabytes is made.
std::optional<CardFileContent> decodeCardJson(const char *json, size_t size, QString *error,
                                              QByteArray *readBuffer = nullptr,
                                              const PictureText *pictureText = nullptr)
{
    using namespace simdjson::ondemand;
    const PictureText picture = pictureText ? *pictureText : findPlainPictureText(json, size);
    const JsonAroundPicture parsed(json, size, picture);
    document doc;
    if (const simdjson::error_code code =
            threadCardParser().iterate(parsed.data(), parsed.size(), parsed.size() + size_t(kPadding)).get(doc)) {
        failedWith(error, code);
        return std::nullopt;
    }
    object members;
    if (doc.get_object().get(members) != simdjson::SUCCESS) {
        setError(error, QStringLiteral("the file does not hold a JSON object"));
        return std::nullopt;
    }
    CardFields fields;
    for (auto member : members) {
        field each;
        if (const simdjson::error_code code = std::move(member).get(each)) {
            failedWith(error, code);
            return std::nullopt;
        }
        if (!decodeCardMember(each, parsed.pictureToken(), fields, error))
            return std::nullopt;
    }
    // Nothing may follow the object.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
        setError(error, QStringLiteral("the file holds more than one JSON value"));
        return std::nullopt;
    }
    if (!fields.hasId || !fields.hasTimestamp) {
        setError(error,
                 QStringLiteral("the required key \"%1\" is missing")
                     .arg(fields.hasId ? QStringLiteral("timestamp") : QStringLiteral("id")));
        return std::nullopt;
    }
    if (fields.pictureTaken)
        fields.card.imageData = takePictureText(json, *picture, readBuffer);
    return std::move(fields.card);
}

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
    const bool padded = json.capacity() - json.size() >= kPadding;
    const simdjson::error_code code = threadParser().parse(json.constData(), size_t(json.size()), !padded).get(root);
    if (code != simdjson::SUCCESS) {
        setError(error, QString::fromUtf8(simdjson::error_message(code)));
        return std::nullopt;
    }
    return decodeMetadataElement(root, error);
}

// A card from JSON, padded for the parser when the buffer has no room after it.
std::optional<CardFileContent> decodeCardBytes(const QByteArray &json, QString *error)
{
    if (json.capacity() - json.size() >= kPadding)
        return decodeCardJson(json.constData(), size_t(json.size()), error);
    QByteArray padded(json.size() + kPadding, '\0');
    std::memcpy(padded.data(), json.constData(), size_t(json.size()));
    return decodeCardJson(padded.constData(), size_t(json.size()), error);
}

// Reads a whole file (at most maxSize bytes) into the thread's read buffer and
// decodes it as one record; `decode` is given the buffer, which it may take.
template <typename Decode>
auto readDocument(const QString &path, qint64 maxSize, QString *error, Decode decode,
                  const std::function<void(const char *, size_t)> &landed = {},
                  StoreCoding::ReadFailure *failure = nullptr)
    -> decltype(decode(std::declval<QByteArray &>(), error))
{
    QByteArray &buffer = threadReadBuffer();
    decltype(decode(buffer, error)) record;
    if (readWholeFile(path, maxSize, buffer, error, landed, failure)) {
        record = decode(buffer, error);
        if (!record)
            setFailure(failure, StoreCoding::ReadFailure::notACard);
    }
    releaseLargeThreadBuffers();
    return record;
}

} // namespace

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

QString StoreCoding::uuidText(const QUuid &id)
{
    return ::uuidText(id);
}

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
    const QDateTime local(date, QTime(hour, minute, second), Qt::UTC);
    return local.addSecs(-offsetSeconds);
}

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

std::optional<CardFileContent> StoreCoding::decodeCard(const QByteArray &json, QString *error)
{
    return decodeCardBytes(json, error);
}

std::optional<CardFileContent> StoreCoding::readCardFile(const QString &path, QString *error)
{
    return readCardFile(path, error, nullptr);
}

std::optional<CardFileContent> StoreCoding::readCardFile(const QString &path, QString *error, ReadFailure *failure)
{
    // The read buffer may become the card's picture (then the next read makes
    // a new one). The picture's text is checked as it is read.
    PictureTextFinder finder;
    return readDocument(
        path, maxCardFileSize, error,
        [&](QByteArray &buffer, QString *error) {
            const PictureText text = finder.text();
            return decodeCardJson(buffer.constData(), size_t(buffer.size()), error, &buffer,
                                  finder.startFound() ? &text : nullptr);
        },
        [&finder](const char *bytes, size_t done) { finder.landed(bytes, done); }, failure);
}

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

std::optional<StoreCoding::TimelineMetadata> StoreCoding::decodeMetadata(const QByteArray &json, QString *error)
{
    return decodeMetadataBytes(json, error);
}

std::optional<StoreCoding::TimelineMetadata> StoreCoding::readMetadataFile(const QString &path, QString *error)
{
    return readDocument(path, maxMetadataFileSize, error, &decodeMetadataBytes);
}

std::optional<StoreCoding::TimelineMetadata> StoreCoding::readMetadataFileIfPresent(const QString &path, bool *missing,
                                                                                    QString *error)
{
    *missing = false;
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
    QByteArray &buffer = threadReadBuffer();
    ensureReadBufferCapacity(buffer, smallFile);
    buffer.resize(smallFile);
    qsizetype done = 0;
    bool failed = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data() + done, size_t(smallFile - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        done += n;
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
