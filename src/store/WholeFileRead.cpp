#include "WholeFileRead.h"

#include "CodingErrors.h"
#include "PresentPages.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/stat.h>

using CodingErrors::setError;

namespace {

// From this size on, a read buffer's pages are made present before the read:
// one call instead of one fault per page as the read or the pieces' copies
// fill them.
constexpr qsizetype kPopulatedBufferSize = 64 * 1024;

// How much of a file one read brings in when it is read in pieces. Each piece
// lands in a small buffer that stays in the cache, and `landed` copies it into
// place, looking at its bytes on the way: what the kernel's read writes into
// fresh pages is not in the cache after it, and a second pass that read a
// picture's text back from there to check it cost nearly as much as the read.
constexpr qint64 kReadPiece = 64 * 1024;

// Where this thread's reads in pieces land first (kReadPiece bytes, kept).
char *threadPieceBuffer()
{
    thread_local const std::unique_ptr<char[]> piece(new char[size_t(kReadPiece)]);
    return piece.get();
}

void setFailure(StoreCoding::ReadFailure *failure, StoreCoding::ReadFailure value)
{
    if (failure)
        *failure = value;
}

// Why a file could not be opened: nothing at the path (a dangling link
// included), or something there that cannot be opened.
StoreCoding::ReadFailure openFailure(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return StoreCoding::ReadFailure::absent;
    return StoreCoding::ReadFailure::unreadable;
}

} // namespace

QByteArray &WholeFileRead::threadBuffer()
{
    thread_local QByteArray buffer;
    return buffer;
}

void WholeFileRead::releaseLargeBuffer()
{
    QByteArray &buffer = threadBuffer();
    if (buffer.capacity() > keptBufferSize)
        buffer = QByteArray();
}

void WholeFileRead::reserve(QByteArray &buffer, qsizetype size)
{
    if (buffer.capacity() < size + padding)
        buffer.reserve(size + padding);
}

bool WholeFileRead::read(const QString &path, qint64 maxSize, QByteArray &buffer, QString *error, const Landed &landed,
                         StoreCoding::ReadFailure *failure)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        setError(error, file.errorString());
        if (failure)
            *failure = openFailure(path);
        return false;
    }
    const qint64 size = file.size();
    if (size > maxSize) {
        setError(error, QStringLiteral("the file is larger than %1 bytes").arg(maxSize));
        setFailure(failure, StoreCoding::ReadFailure::notACard);
        return false;
    }
    reserve(buffer, qsizetype(size));
    buffer.resize(qsizetype(size));
    if (qsizetype(size) >= kPopulatedBufferSize)
        makePagesPresent(buffer.data(), size_t(size));
    char *const piece = landed ? threadPieceBuffer() : nullptr;
    qint64 done = 0;
    while (done < size) {
        const qint64 n =
            landed ? file.read(piece, std::min(size - done, kReadPiece)) : file.read(buffer.data() + done, size - done);
        if (n < 0) {
            setError(error, file.errorString());
            setFailure(failure, StoreCoding::ReadFailure::unreadable);
            return false;
        }
        if (n == 0)
            break;
        if (landed)
            landed(buffer.data(), size_t(done), piece, size_t(n));
        done += n;
    }
    if (done != size) {
        setError(error, QStringLiteral("the file changed while it was read"));
        setFailure(failure, StoreCoding::ReadFailure::unreadable);
        return false;
    }
    return true;
}
