#pragma once

#include <QObject>
#include <functional>

// The window's first frame. Work that the first frame does not need (preparing
// decorations, reading more cards) waits until it has been painted, so that it
// does not compete with the start for the processor and for fresh memory.
//
// Nothing waits until the program starts expecting the frame (the launch does,
// once); a program or test that never does runs everything at once.
namespace FirstFrame {

// From now on, work waits for shown(); the caller makes sure that it comes.
// Any thread, also before the application object exists.
void expect();
// The first frame has been painted: the waiting work goes ahead. Main thread.
void shown();
// Whether the first frame is expected and not yet shown. Any thread.
bool isPending();
// Runs `work` on the thread of `context` once the first frame has been shown
// (dropped if `context` is gone by then); when it is not pending, runs it at
// once. Called on the thread of `context`.
void whenShown(QObject *context, std::function<void()> work);

} // namespace FirstFrame
