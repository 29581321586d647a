#include "Log.h"

#include <QMutex>
#include <QMutexLocker>
#include <cstdio>

namespace {
QMutex &logMutex()
{
    static QMutex mutex;
    return mutex;
}
PlenwickLogSink &logSink()
{
    static PlenwickLogSink sink;
    return sink;
}
} // namespace

void plenwickLog(const QString &line)
{
    const QByteArray bytes = line.toUtf8();
    QMutexLocker locker(&logMutex());
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (logSink())
        logSink()(line);
}

void setPlenwickLogSink(PlenwickLogSink sink)
{
    QMutexLocker locker(&logMutex());
    logSink() = std::move(sink);
}
