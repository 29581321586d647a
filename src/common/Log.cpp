#include "Log.h"

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>
#include <QScopeGuard>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// The handler that was in place before this one, for every other category's
// messages.
std::atomic<QtMessageHandler> previousHandler{nullptr};
// Whether QT_MESSAGE_PATTERN asks for another form of line.
std::atomic<bool> patterned{false};

struct SinkSlot
{
    std::atomic<bool> set{false}; // read without the lock: nothing is locked while no sink is set
    QMutex mutex;
    PlenwickLogSink sink;
};

SinkSlot &sinkSlot()
{
    // Never destroyed: threads may still log while the process ends.
    static SinkSlot *const slot = new SinkSlot;
    return *slot;
}

bool isPlenwickCategory(const char *name)
{
    return name && std::strncmp(name, "plenwick.", 9) == 0;
}

// Set while a message is with the previous handler on this thread. A handler
// that forwards to the one it replaced, when that was this one, hands the
// message back here.
thread_local bool forwarding = false;

void writeTo(std::FILE *stream, const QByteArray &line)
{
    // One write per line: lines from several threads never mix, and stdio's own
    // lock of the stream is all the locking they need.
    std::fwrite(line.constData(), 1, size_t(line.size()), stream);
    std::fflush(stream);
}

void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!isPlenwickCategory(context.category)) {
        const QtMessageHandler previous = previousHandler.load(std::memory_order_acquire);
        if (forwarding || !previous) {
            // As Qt's own handler writes it.
            writeTo(stderr, qFormatLogMessage(type, context, message).toLocal8Bit() + '\n');
            return;
        }
        forwarding = true;
        const auto done = qScopeGuard([] { forwarding = false; });
        previous(type, context, message);
        return;
    }
    const bool formatted = patterned.load(std::memory_order_relaxed);
    writeTo(stdout, (formatted ? qFormatLogMessage(type, context, message) : message).toUtf8() + '\n');
    SinkSlot &slot = sinkSlot();
    if (slot.set.load(std::memory_order_acquire)) {
        QMutexLocker locker(&slot.mutex);
        if (slot.sink)
            slot.sink(PlenwickLogLine{type, context.category, message});
    }
}

} // namespace

void installPlenwickLogHandler()
{
    patterned.store(!qEnvironmentVariableIsEmpty("QT_MESSAGE_PATTERN"), std::memory_order_relaxed);
    const QtMessageHandler replaced = qInstallMessageHandler(&handleMessage);
    if (replaced != &handleMessage)
        previousHandler.store(replaced, std::memory_order_release);
}

void setPlenwickLogSink(PlenwickLogSink sink)
{
    installPlenwickLogHandler();
    SinkSlot &slot = sinkSlot();
    QMutexLocker locker(&slot.mutex);
    slot.sink = std::move(sink);
    slot.set.store(bool(slot.sink), std::memory_order_release);
}
