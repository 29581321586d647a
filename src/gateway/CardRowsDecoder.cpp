#include "CardRowsDecoder.h"

#include "Base64Text.h"
#include "DepthLimitedJson.h"
#include "GatewayLog.h"
#include "RecordCoding.h"
#include "SupabaseError.h"

#include <QJsonArray>
#include <QJsonObject>
#include <cstring>
#include <simdjson.h>

namespace {

using simdjson::error_code;
namespace od = simdjson::ondemand;

constexpr qsizetype kPadding = qsizetype(simdjson::SIMDJSON_PADDING);

[[noreturn]] void notRows()
{
    RecordCoding::fail(QStringLiteral("the answer is not a list of rows"));
}

void check(error_code code)
{
    if (code != simdjson::SUCCESS)
        notRows();
}

// Any JSON value as Qt's, visiting all of it, so that it is checked as fully as a
// complete parse would. `depth` counts the arrays and objects around the value:
// a hostile answer nesting them deeper would run this recursion out of stack.
QJsonValue toJsonValue(od::value value, int depth)
{
    od::json_type type;
    check(value.type().get(type));
    if ((type == od::json_type::object || type == od::json_type::array) && depth >= DepthLimitedJson::maxDepth)
        RecordCoding::fail(DepthLimitedJson::tooDeepText());
    switch (type) {
    case od::json_type::object: {
        od::object members;
        check(value.get_object().get(members));
        QJsonObject object;
        for (auto member : members) {
            od::field field;
            check(std::move(member).get(field));
            std::string_view key;
            check(field.unescaped_key().get(key));
            object.insert(QString::fromUtf8(key.data(), qsizetype(key.size())), toJsonValue(field.value(), depth + 1));
        }
        return object;
    }
    case od::json_type::array: {
        od::array items;
        check(value.get_array().get(items));
        QJsonArray array;
        for (auto item : items) {
            od::value element;
            check(std::move(item).get(element));
            array.append(toJsonValue(element, depth + 1));
        }
        return array;
    }
    case od::json_type::string: {
        std::string_view text;
        check(value.get_string().get(text));
        return QString::fromUtf8(text.data(), qsizetype(text.size()));
    }
    case od::json_type::number: {
        double number = 0;
        check(value.get_double().get(number));
        return number;
    }
    case od::json_type::boolean: {
        bool flag = false;
        check(value.get_bool().get(flag));
        return flag;
    }
    case od::json_type::null: {
        bool isNull = false;
        check(value.is_null().get(isNull));
        if (!isNull)
            notRows();
        return QJsonValue::Null;
    }
    }
    notRows();
}

// The bytes [from, from + size) of `whole` as an array of their own that shares
// whole's memory (copied only if it is ever written to), so that the pictures of
// an answer, which are most of it, are neither copied nor held twice.
QByteArray sharedPart(const QByteArray &whole, const char *from, size_t size)
{
    QByteArray::DataPointer part = const_cast<QByteArray &>(whole).data_ptr(); // one more reference
    part.ptr = const_cast<char *>(from);
    part.size = qsizetype(size);
    return QByteArray(std::move(part));
}

// A picture's text, or nothing when it is not base64 text. Without escapes (the
// usual case) it is checked and taken straight from the answer; otherwise it is
// unescaped first, and line breaks written as \n or \r are allowed as the card
// files allow them. Text that is not JSON fails the whole answer.
std::optional<QByteArray> pictureText(od::value value, const QByteArray &answer)
{
    std::string_view token = value.raw_json_token();
    while (!token.empty()
           && (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' || token.back() == '\t'))
        token.remove_suffix(1);
    if (token.size() < 2 || token.front() != '"' || token.back() != '"')
        notRows();
    const std::string_view raw = token.substr(1, token.size() - 2);
    if (Base64Text::isPlain(raw.data(), raw.size())) {
        // Read as a string (without a copy), so that the parser checks what
        // follows it: a value left unread is skipped over by its brackets alone,
        // and text that is not JSON after it would pass.
        od::raw_json_string read;
        check(value.get_raw_json_string().get(read));
        return sharedPart(answer, raw.data(), raw.size());
    }
    // A raw control character is not JSON; anything else is read through the parser.
    for (const char c : raw) {
        if (static_cast<unsigned char>(c) < 0x20)
            notRows();
    }
    std::string_view text;
    check(value.get_string().get(text));
    if (!Base64Text::isPlain(text.data(), text.size(), true))
        return std::nullopt;
    return QByteArray(text.data(), qsizetype(text.size()));
}

// The row's id, when it is a well-formed one.
QUuid rowId(const QJsonObject &row)
{
    const QString text = row.value(QLatin1String("id")).toString();
    return text.size() == 36 ? QUuid::fromString(text) : QUuid();
}

// The row's card id for a log line: only a well-formed id is repeated.
QString rowIdText(const QJsonObject &row)
{
    const QUuid id = rowId(row);
    return id.isNull() ? QStringLiteral("without a readable id") : uuidText(id);
}

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

} // namespace

namespace CardRowsDecoder {

QList<SyncCard> decode(QByteArray &&body)
{
    return decodeRows(std::move(body)).cards;
}

std::optional<QUuid> scanLastRowId(const QByteArray &body)
{
    static constexpr char key[] = "\"id\"";
    constexpr qsizetype keySize = sizeof key - 1;
    constexpr qsizetype idSize = 36;
    const char *const data = body.constData();
    const qsizetype size = body.size();
    // In JSON text a '"' inside a string is always escaped, so a '"' that follows
    // '{' or ',' (and spaces) opens a key.
    for (qsizetype end = size; end > 0;) {
        const void *found = memrchr(data, '"', size_t(end));
        if (!found)
            break;
        const qsizetype at = static_cast<const char *>(found) - data;
        end = at;
        if (size - at < keySize || std::memcmp(data + at, key, keySize) != 0)
            continue;
        qsizetype before = at - 1;
        while (before >= 0 && isJsonSpace(data[before]))
            --before;
        if (before < 0 || (data[before] != '{' && data[before] != ','))
            continue;
        qsizetype value = at + keySize;
        while (value < size && isJsonSpace(data[value]))
            ++value;
        if (value >= size || data[value] != ':')
            return std::nullopt;
        ++value;
        while (value < size && isJsonSpace(data[value]))
            ++value;
        if (size - value < idSize + 2 || data[value] != '"' || data[value + idSize + 1] != '"')
            return std::nullopt;
        const QUuid id = QUuid::fromString(QLatin1StringView(data + value + 1, idSize));
        if (id.isNull())
            return std::nullopt;
        return id;
    }
    return std::nullopt;
}

Rows decodeRows(QByteArray &&answer)
{
    QByteArray body = std::move(answer);
    // The parser reads a few bytes past the end; the transport leaves room for
    // them, so this rarely copies.
    if (body.capacity() - body.size() < kPadding)
        body.reserve(body.size() + kPadding);
    const char *begin = body.constData();
    const auto size = size_t(body.size());

    od::parser parser;
    od::document document;
    check(parser.iterate(begin, size, size + size_t(kPadding)).get(document));
    od::array rows;
    if (document.get_array().get(rows) != simdjson::SUCCESS)
        notRows();

    Rows result;
    QList<SyncCard> &cards = result.cards;
    for (auto element : rows) {
        od::value row;
        check(std::move(element).get(row));
        od::json_type type;
        check(row.type().get(type));
        if (type != od::json_type::object)
            RecordCoding::fail(QStringLiteral("a row is not an object"));

        od::object members;
        check(row.get_object().get(members));
        QJsonObject object;
        std::optional<QByteArray> picture;
        bool pictureNotBase64 = false;
        for (auto member : members) {
            od::field field;
            check(std::move(member).get(field));
            std::string_view key;
            check(field.unescaped_key().get(key));
            const QString name = QString::fromUtf8(key.data(), qsizetype(key.size()));
            od::value value = field.value();
            if (name == QLatin1String("image_data")) {
                od::json_type valueType;
                check(value.type().get(valueType));
                // A later key of the same name wins, as in a JSON document.
                object.remove(name);
                picture.reset();
                pictureNotBase64 = false;
                if (valueType == od::json_type::string) {
                    picture = pictureText(value, body);
                    pictureNotBase64 = !picture;
                    continue;
                }
                // null reads as absent; any other kind is refused by the record.
            }
            object.insert(name, toJsonValue(value, 2)); // inside the list and the row
        }
        ++result.rows;
        result.lastRowId = rowId(object);
        // A row that does not read as a card is left out, so that one bad row
        // (a picture that is not base64, a date the backend took but we cannot
        // read) does not keep the rest of the year from every member.
        try {
            if (pictureNotBase64)
                RecordCoding::fail(QStringLiteral("\"image_data\" is not base64 text"));
            SyncCard card = SyncCard::fromJson(object);
            if (picture)
                card.imageData = std::move(*picture);
            cards.append(std::move(card));
        } catch (const SupabaseError &error) {
            qCWarning(lcGateway).noquote() << QStringLiteral("[SupabaseManager] ❌ Skipping card row %1: %2")
                                                  .arg(rowIdText(object), error.message());
        }
    }
    // Nothing may follow the list.
    const char *after = nullptr;
    if (document.current_location().get(after) != simdjson::OUT_OF_BOUNDS)
        notRows();
    return result;
}

} // namespace CardRowsDecoder
