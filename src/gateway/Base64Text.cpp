#include "Base64Text.h"

#include <emmintrin.h>

namespace Base64Text {

namespace {

bool isBase64Byte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
        || c == '=';
}

} // namespace

// Fast path: 64-byte blocks are checked as four 16-byte SSE2 loads, with the failures OR'd into
// one mask and tested once per block. The remaining tail is checked byte by byte. '=' is accepted
// anywhere, not only at the end.
bool isPlain(const char *data, std::size_t size)
{
    // Unsigned (x - low) < count, as a signed compare once the range is moved to -128.
    const auto inRange = [](__m128i x, char low, char count) {
        // With low '0' and count 10, the bias is 0x50: '0' becomes -128 and '9' becomes -119, both
        // below -118, while ':' gives -118 and '/' gives 127, both rejected.
        const __m128i moved = _mm_add_epi8(x, _mm_set1_epi8(char(-128 - low)));
        return _mm_cmplt_epi8(moved, _mm_set1_epi8(char(-128 + count)));
    };
    constexpr std::size_t block = 64;
    std::size_t i = 0;
    for (; i + block <= size; i += block) {
        __m128i bad = _mm_setzero_si128();
        for (std::size_t j = 0; j < block; j += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i + j));
            // Setting bit 0x20 folds 'A'-'Z' onto 'a'-'z', so one range test covers both cases.
            const __m128i letter = inRange(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 26); // either case
            const __m128i digit = inRange(x, '0', 10);
            const __m128i sign = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('+')),
                                                           _mm_cmpeq_epi8(x, _mm_set1_epi8('/'))),
                                              _mm_cmpeq_epi8(x, _mm_set1_epi8('=')));
            // A byte is flagged when it matches none of the three classes, and the flags
            // accumulate across the block.
            bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_or_si128(_mm_or_si128(letter, digit), sign),
                                                     _mm_set1_epi8(char(0xFF))));
        }
        if (_mm_movemask_epi8(bad) != 0)
            return false;
    }
    for (; i < size; ++i) {
        if (!isBase64Byte(static_cast<unsigned char>(data[i])))
            return false;
    }
    return true;
}

} // namespace Base64Text
