#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>

// Diagnostic lines go through Qt's logging. Every room that logs owns a category,
// "plenwick.<room>" (plenwick.store, plenwick.sync, plenwick.cards, ...), declared
// in the room's <Room>Log.h and defined in its <Room>Log.cpp; a call site writes
// the exact line, without a trailing newline:
//
//     qCInfo(lcStore).noquote() << QStringLiteral("[FSDM] ") + text;
//
// and a "❌" line is a warning (qCWarning). The texts are part of the program's
// behaviour. QT_LOGGING_RULES="plenwick.sync.info=false" quiets the
// synchronisation's ordinary lines and keeps its "❌" lines.

// Installs the program's message handler: a message of a plenwick.* category is
// written to standard output as its text and a newline, in one write, flushed
// at once (formatted through qFormatLogMessage when QT_MESSAGE_PATTERN is set);
// any other message goes on to the handler installed before, unchanged. Called
// again, it puts the handler back on top of any installed since (a test
// framework's). Any thread, also before the application object exists; the
// launch calls it first thing.
void installPlenwickLogHandler();

// One line as the handler wrote it: its level, its category (the category's own
// name, which lives as long as the process) and its text.
struct PlenwickLogLine
{
    QtMsgType type = QtInfoMsg;
    const char *category = nullptr;
    QString text;
};

// Tests and benches capture the lines: while a sink is set, every line written
// also goes to it. Lines may come from any thread; the sink is called under a
// lock of its own. Setting a sink (or none) installs the handler.
using PlenwickLogSink = std::function<void(const PlenwickLogLine &)>;
void setPlenwickLogSink(PlenwickLogSink sink);
