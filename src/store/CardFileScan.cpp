#include "CardFileScan.h"

#include "ByteRun.h"

#include <cstring>
#include <string_view>

// Where the text of the card's top-level "imageData" string begins (its first
// byte), found with a light scan of the keys and values before it; nothing
// when the bytes up to it are not there or not as expected. The scan checks
// nothing else: the rest of the document is parsed around the picture's text
// (CardJsonDecoder).
std::optional<size_t> CardFileScan::findPictureTextStart(const char *json, size_t size)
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

void CardFileScan::landed(char *json, size_t at, const char *piece, size_t size)
{
    if (m_begin && !m_done) {
        // Every byte before the piece is plain: the check goes on in the copy.
        plainUpTo(json, at + size, at + copyPlainAsciiRun(json + at, piece, size));
        return;
    }
    std::memcpy(json + at, piece, size);
    if (!m_done)
        lookFromStart(json, at + size);
}

void CardFileScan::lookFromStart(const char *json, size_t done)
{
    m_begin = findPictureTextStart(json, done);
    if (!m_begin) {
        m_done = true;
        return;
    }
    plainUpTo(json, done, *m_begin + plainAsciiRun(json + *m_begin, done - *m_begin));
}

void CardFileScan::plainUpTo(const char *json, size_t done, size_t plainEnd)
{
    if (plainEnd == done)
        return;
    m_done = true;
    if (json[plainEnd] == '"')
        m_text = std::pair{*m_begin, plainEnd};
}

CardFileScan::PictureText CardFileScan::plainPictureText(const char *json, size_t size)
{
    CardFileScan scan;
    scan.lookFromStart(json, size);
    return scan.text();
}
