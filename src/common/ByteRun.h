#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

// The length of the leading run of bytes whose entry in `table` has the bit
// `mask` (a single bit) set. Checked in blocks without a branch per byte, for texts of
// megabytes (pictures in base64).
inline std::size_t leadingByteRun(const char *data, std::size_t size, const std::array<unsigned char, 256> &table,
                                  unsigned char mask = 1)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    constexpr std::size_t block = 256;
    std::size_t i = 0;
    for (; i + block <= size; i += block) {
        unsigned char all = mask;
        for (std::size_t j = 0; j < block; ++j)
            all &= table[bytes[i + j]];
        if (!all)
            break;
    }
    while (i < size && (table[bytes[i]] & mask))
        ++i;
    return i;
}

#ifdef __SSE2__
// All ones in the lanes of the bytes that end a plain run (below): '"', '\'
// and, as signed bytes, everything below ' ', which holds control characters
// and bytes of 0x80 and above.
inline __m128i plainAsciiStops(__m128i bytes)
{
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
        _mm_cmplt_epi8(bytes, _mm_set1_epi8(' ')));
}
#endif

// The length of the leading run of bytes that stand in a JSON string as they
// are and are ASCII: no '"', '\', control character or byte of 0x80 and above.
// A picture's text is megabytes of such bytes, checked sixteen at a time.
inline std::size_t plainAsciiRun(const char *data, std::size_t size)
{
    std::size_t i = 0;
#ifdef __SSE2__
    const auto special = [&](const char *at) {
        return plainAsciiStops(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)));
    };
    for (; i + 64 <= size; i += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(special(data + i), special(data + i + 16)),
                                         _mm_or_si128(special(data + i + 32), special(data + i + 48)));
        if (_mm_movemask_epi8(any))
            break;
    }
    for (; i + 16 <= size; i += 16) {
        if (const int mask = _mm_movemask_epi8(special(data + i)))
            return i + std::size_t(__builtin_ctz(unsigned(mask)));
    }
#endif
    for (; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
            break;
    }
    return i;
}

// plainAsciiRun while the bytes are copied: copies all `size` bytes from `from`
// to `to` (which do not overlap) and gives the length of their leading plain
// run, in one pass over them, so that bytes that land in fresh memory are only
// written there, not read back to be checked.
inline std::size_t copyPlainAsciiRun(char *to, const char *from, std::size_t size)
{
    std::size_t i = 0;
#ifdef __SSE2__
    for (; i + 64 <= size; i += 64) {
        __m128i any = _mm_setzero_si128();
        for (std::size_t j = i; j < i + 64; j += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + j));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + j), bytes);
            any = _mm_or_si128(any, plainAsciiStops(bytes));
        }
        if (_mm_movemask_epi8(any))
            break;
    }
#endif
    // The rest, from the block that holds the run's end, is copied as it is
    // and looked at where it landed, while it is in the cache.
    std::memcpy(to + i, from + i, size - i);
    return i + plainAsciiRun(to + i, size - i);
}
