#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>

// The process's memory as Linux counts it, for the sync benches.
namespace ProcessMemory {

// A field of /proc/self/status in kB (e.g. "VmRSS:", "VmHWM:"); -1 when unknown.
inline qint64 statusKb(const char *field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Starts VmHWM again from the current resident size.
inline void resetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

} // namespace ProcessMemory
