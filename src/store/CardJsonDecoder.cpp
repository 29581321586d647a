#include "CardJsonDecoder.h"

#include "CodingErrors.h"
#include "DepthLimitedJson.h"
#include "StoreCoding.h"
#include "WholeFileRead.h"

#include <cstring>
#include <simdjson.h>
#include <string_view>
#include <utility>

using CodingErrors::setError;
using CodingErrors::typeError;

namespace {

static_assert(WholeFileRead::padding == qsizetype(simdjson::SIMDJSON_PADDING));
constexpr qsizetype kPadding = WholeFileRead::padding;
using PictureText = CardFileScan::PictureText;

// Card files are read value by value: their picture text, most of a file, is
// copied once, straight from the file's bytes, instead of through the parser's
// own string buffer first.
simdjson::ondemand::parser &threadCardParser()
{
    thread_local simdjson::ondemand::parser parser;
    return parser;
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
bool decodeCardText(simdjson::ondemand::value value, bool isNotes, bool isNull, bool isString, const char *pictureToken,
                    CardFields &fields, QString *error)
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

} // namespace

std::optional<CardFileContent> CardJsonDecoder::decode(const char *json, size_t size, QString *error,
                                                       QByteArray *readBuffer, const PictureText *pictureText)
{
    using namespace simdjson::ondemand;
    const PictureText picture = pictureText ? *pictureText : CardFileScan::plainPictureText(json, size);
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

void CardJsonDecoder::releaseLargeParser()
{
    simdjson::ondemand::parser &parser = threadCardParser();
    if (parser.capacity() > size_t(WholeFileRead::keptBufferSize))
        parser = simdjson::ondemand::parser();
}
