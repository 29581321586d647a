#include "WholeFileRead.h"

#include "CodingErrors.h"
#include "PresentPages.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

using CodingErrors::setError;

namespace {

// From this size on, a read buffer's pages are made present before the read:
// one call instead of one fault per page as the read fills them and as the
// picture's text is checked after it.
constexpr qsizetype kPopulatedBufferSize = 64 * 1024;

// How much of a large file one read brings in: small enough for its bytes to
// be still in the cache when `landed` looks at them.
constexpr qint64 kReadPiece = 256 * 1024;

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

bool WholeFileRead::read(const QString &path, qint64 maxSize, QByteArray &buffer, QString *error,
                         const std::function<void(const char *, size_t)> &landed, StoreCoding::ReadFailure *failure)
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
    qint64 done = 0;
    while (done < size) {
        const qint64 n = file.read(buffer.data() + done, landed ? std::min(size - done, kReadPiece) : size - done);
        if (n < 0) {
            setError(error, file.errorString());
            setFailure(failure, StoreCoding::ReadFailure::unreadable);
            return false;
        }
        if (n == 0)
            break;
        done += n;
        if (landed)
            landed(buffer.constData(), size_t(done));
    }
    if (done != size) {
        setError(error, QStringLiteral("the file changed while it was read"));
        setFailure(failure, StoreCoding::ReadFailure::unreadable);
        return false;
    }
    return true;
}
