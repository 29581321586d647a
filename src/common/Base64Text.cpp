#include "Base64Text.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Base64Text {

namespace {

#ifdef __SSE2__
// All ones in the lanes of the bytes that are digits of the alphabet (or '=',
// with `padding`).
template <bool padding>
__m128i digitLanes(__m128i x)
{
    // Unsigned (x - low) < count, as a signed compare once the range is moved to -128.
    const auto inRange = [](__m128i v, char low, char count) {
        const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(char(-128 - low)));
        return _mm_cmplt_epi8(moved, _mm_set1_epi8(char(-128 + count)));
    };
    const __m128i letter = inRange(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 26); // either case
    const __m128i digit = inRange(x, '0', 10);
    __m128i sign = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('+')), _mm_cmpeq_epi8(x, _mm_set1_epi8('/')));
    if constexpr (padding)
        sign = _mm_or_si128(sign, _mm_cmpeq_epi8(x, _mm_set1_epi8('=')));
    return _mm_or_si128(_mm_or_si128(letter, digit), sign);
}
#endif

// The length of the leading run of digits (and '=', with `padding`).
template <bool padding>
std::size_t run(const char *data, std::size_t size)
{
    std::size_t i = 0;
#ifdef __SSE2__
    const auto outside = [&](std::size_t at) {
        return _mm_movemask_epi8(digitLanes<padding>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at))))
            ^ 0xFFFF;
    };
    for (; i + 64 <= size; i += 64) {
        if (outside(i) | outside(i + 16) | outside(i + 32) | outside(i + 48))
            break;
    }
    for (; i + 16 <= size; i += 16) {
        if (const int mask = outside(i))
            return i + std::size_t(__builtin_ctz(unsigned(mask)));
    }
#endif
    for (; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (kDigitValues[c] < 0 && !(padding && c == '='))
            break;
    }
    return i;
}

} // namespace

std::size_t digitRun(const char *data, std::size_t size)
{
    return run<false>(data, size);
}

bool isPlain(const char *data, std::size_t size, bool lineBreaks)
{
    for (std::size_t i = run<true>(data, size); i < size; i += run<true>(data + i, size - i)) {
        if (!lineBreaks || (data[i] != '\n' && data[i] != '\r'))
            return false;
        ++i;
    }
    return true;
}

int strictPadding(const char *data, std::size_t size)
{
    if (size % 4 != 0)
        return -1;
    if (size == 0)
        return 0;
    const int padding = data[size - 1] != '=' ? 0 : data[size - 2] != '=' ? 1 : 2;
    const std::size_t digits = size - std::size_t(padding);
    return digitRun(data, digits) == digits ? padding : -1;
}

} // namespace Base64Text
