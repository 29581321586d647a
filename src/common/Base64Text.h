#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Standard base64 text (the alphabet A-Z a-z 0-9 + /, padded with '='), as a
// card holds its picture: megabytes of it, so the checks below go sixteen
// bytes at a time rather than a table lookup a byte.
namespace Base64Text {

// Each byte's value as a digit of the alphabet (0 to 63), or -1 for any other
// byte, '=' included: the one table of the alphabet, which the decoders read.
inline constexpr std::array<std::int8_t, 256> kDigitValues = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = std::int8_t(i);
    return table;
}();

// The length of the leading run of digits of the alphabet ('=' ends it).
std::size_t digitRun(const char *data, std::size_t size);

// Whether every byte is a digit of the alphabet or '=' (or, with `lineBreaks`,
// also '\n' or '\r'), wherever it stands.
bool isPlain(const char *data, std::size_t size, bool lineBreaks = false);

// The '=' characters closing a strict base64 text (0 to 2), or -1 when the text
// is not strict base64: a length that is not a multiple of four, a byte outside
// the alphabet, or '=' anywhere but at the end of the last group of four.
int strictPadding(const char *data, std::size_t size);

} // namespace Base64Text
