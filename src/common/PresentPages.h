#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Has the kernel bring in, writable, the pages of [at, at + bytes) that are not
// in memory yet, in one call, before bytes are read or copied there. Fresh
// memory that a read or a copy meets page by page is faulted in one page at a
// time, which costs many times the copy itself where memory is virtualised.
// The page `at` falls in is in memory already unless `at` starts it (it holds
// what lies before). What pages hold is left as it is; a kernel without this
// (before Linux 5.14) refuses it, and the pages come as they are touched.
inline void makePagesPresent(const char *at, size_t bytes)
{
    static const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (uintptr_t(at) + page - 1) & ~(page - 1);
    const uintptr_t to = (uintptr_t(at) + uintptr_t(bytes) + page - 1) & ~(page - 1);
    if (to > from)
        (void)::madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
}
