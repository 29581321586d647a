#include "Log.h"

#include <QMutex>
#include <QMutexLocker>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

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

const QLoggingCategory &plenwickLogCategory(const char *name)
{
    // A handful of rooms: a short list searched under its own lock. The categories
    // live as long as the process, as Qt's own static categories do.
    static QMutex mutex;
    static std::vector<std::unique_ptr<QLoggingCategory>> categories;
    QMutexLocker locker(&mutex);
    for (const auto &category : categories) {
        if (std::strcmp(category->categoryName(), name) == 0)
            return *category;
    }
    categories.push_back(std::make_unique<QLoggingCategory>(name));
    return *categories.back();
}

void plenwickLogTo(const QLoggingCategory &category, const QString &line)
{
    if (!category.isInfoEnabled())
        return;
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
