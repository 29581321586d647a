/*
 * Pins a predictable test environment and captures the program's log output. LogCapture registers
 * a sink that appends each line, under a mutex, to a State held through a shared_ptr. The sink
 * keeps only a weak_ptr, so a line that arrives after the capture is gone is dropped. Every query
 * copies the entries under the lock and then searches that copy.
 */
#include "TestSupport.h"

#include "Log.h"

#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <algorithm>

namespace PlenwickTest {

void pinEnvironment()
{
    QStandardPaths::setTestModeEnabled(true);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    installPlenwickLogHandler();
}

std::unique_ptr<QTemporaryDir> makeTempDir()
{
    auto dir = std::make_unique<QTemporaryDir>();
    Q_ASSERT(dir->isValid());
    return dir;
}

struct LogCapture::State
{
    mutable QMutex mutex;
    QList<Entry> entries;
};

LogCapture::LogCapture() : m_state(std::make_shared<State>())
{
    std::weak_ptr<State> weak = m_state;
    setPlenwickLogSink([weak](const PlenwickLogLine &line) {
        if (auto state = weak.lock()) {
            QMutexLocker locker(&state->mutex);
            state->entries.append({QString::fromLatin1(line.category), line.type, line.text});
        }
    });
}

LogCapture::~LogCapture()
{
    // Installing an empty sink stops the capture.
    setPlenwickLogSink({});
}

QStringList LogCapture::lines() const
{
    QStringList result;
    for (const Entry &entry : entries())
        result.append(entry.text);
    return result;
}

QList<LogCapture::Entry> LogCapture::entries() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->entries;
}

bool LogCapture::contains(const QString &fragment) const
{
    return count(fragment) > 0;
}

bool LogCapture::hasLine(const QString &line) const
{
    return lines().contains(line);
}

bool LogCapture::contains(const QString &fragment, QtMsgType type) const
{
    return hasEntry(type, [&](const QString &text) { return text.contains(fragment); });
}

bool LogCapture::hasLine(const QString &line, QtMsgType type) const
{
    return hasEntry(type, [&](const QString &text) { return text == line; });
}

bool LogCapture::hasEntry(QtMsgType type, const std::function<bool(const QString &)> &matches) const
{
    // The list is copied under the lock and matched outside it, so the predicate runs without
    // holding the mutex.
    const QList<Entry> all = entries();
    return std::any_of(all.cbegin(), all.cend(),
                       [&](const Entry &entry) { return entry.type == type && matches(entry.text); });
}

int LogCapture::count(const QString &fragment) const
{
    int n = 0;
    // Counts lines, not occurrences: a line that contains the fragment twice adds only 1.
    for (const QString &line : lines())
        n += line.contains(fragment) ? 1 : 0;
    return n;
}

void LogCapture::clear()
{
    QMutexLocker locker(&m_state->mutex);
    m_state->entries.clear();
}

} // namespace PlenwickTest
