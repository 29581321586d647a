#pragma once

#include <QLoggingCategory>
#include <QString>
#include <functional>

// Diagnostic lines, one a call, written to standard output and flushed at once.
// The texts are part of the program's behaviour; callers pass the exact line
// without a trailing newline.
//
// Every room logs to a category of its own, "plenwick.<room>" (plenwick.store,
// plenwick.sync, plenwick.cards, ...): the build names the room of each library
// in PLENWICK_LOG_ROOM, so a call site just writes plenwickLog(line). A line is
// written when its category has info messages enabled, which is the default;
// QT_LOGGING_RULES="plenwick.sync.info=false" quiets the synchronisation.
#ifndef PLENWICK_LOG_ROOM
#define PLENWICK_LOG_ROOM "plenwick"
#endif
#define plenwickLog(line) plenwickLogTo(plenwickLogCategory(PLENWICK_LOG_ROOM), (line))

// The category of a room, made once for the whole process. `name` must outlive
// the process (a string literal).
const QLoggingCategory &plenwickLogCategory(const char *name);
void plenwickLogTo(const QLoggingCategory &category, const QString &line);

// Tests capture the lines: while a sink is installed every line written also goes
// to it. Lines may come from any thread; the sink is called under a lock.
using PlenwickLogSink = std::function<void(const QString &)>;
void setPlenwickLogSink(PlenwickLogSink sink);
