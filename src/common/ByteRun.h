#pragma once

#include <array>
#include <cstddef>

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
