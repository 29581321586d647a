#pragma once

#include <QString>
#include <functional>

// One diagnostic line on standard output, flushed at once. The texts are part of
// the program's behaviour; callers pass the exact line without a trailing newline.
void plenwickLog(const QString &line);

// Tests capture the lines: while a sink is installed every line also goes to it.
// Lines may come from any thread; the sink is called under a lock.
using PlenwickLogSink = std::function<void(const QString &)>;
void setPlenwickLogSink(PlenwickLogSink sink);
