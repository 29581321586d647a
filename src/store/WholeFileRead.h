#pragma once

#include "StoreCoding.h"

#include <QByteArray>
#include <QString>
#include <functional>

// Reads a whole file into a buffer, with room after its bytes for the JSON
// parser's padding. Each reading thread keeps one buffer between files.
class WholeFileRead
{
public:
    // How many readable bytes the JSON parser needs after a document.
    static constexpr qsizetype padding = 64;
    // A reading thread's buffer (and parser) are kept between files, but not
    // when they have grown larger than this.
    static constexpr qsizetype keptBufferSize = 16 * 1024 * 1024;

    // This thread's buffer.
    static QByteArray &threadBuffer();
    // Lets go of this thread's buffer when it has grown large.
    static void releaseLargeBuffer();
    // Makes `buffer` ready for a file of `size` bytes plus the parser's padding.
    static void reserve(QByteArray &buffer, qsizetype size);

    // Where a file read in pieces puts each one: copies the piece (`size`
    // bytes at `piece`) into the buffer at `at`, right after the pieces before
    // it, and may look at its bytes on the way.
    using Landed = std::function<void(char *buffer, size_t at, const char *piece, size_t size)>;

    // Reads a whole file (at most maxSize bytes) into buffer, reusing its
    // memory. With `landed`, the file is read in pieces into a small buffer of
    // the thread's that stays in the cache, and `landed` puts each one in
    // place. On failure, why (`error`, `failure`).
    static bool read(const QString &path, qint64 maxSize, QByteArray &buffer, QString *error, const Landed &landed = {},
                     StoreCoding::ReadFailure *failure = nullptr);
};
