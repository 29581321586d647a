#pragma once

class QThreadPool;

// The program's own pool for work off the main thread (decoding answers,
// checking pictures, reading card files, letting go of large values).
//
// Tuned on Qt 6.4: its raster engine splits a large image draw or fill (96
// rows or more) into parts that run on Qt's global pool while the painting
// thread waits for them: if the program's jobs (each up to tens of
// milliseconds) filled that pool, every frame painted meanwhile would wait for
// one of them to end. The global pool is left to the painting. (Later Qt
// versions may draw on a GUI pool of their own; painting_threads_test,
// tests/widgets/tst_painting_threads.cpp, fails when the drawing moves.)
QThreadPool &workPool();

// Where card faces are painted off the main thread: Qt's global pool itself.
// Qt 6.4's raster engine runs a draw whole, on the drawing thread, when that
// is one of the pool's own threads, so a face painted there takes one of its
// threads instead of queuing parts ahead of those of the main thread's frames
// (which Qt starts ahead of queued jobs). Checked by the same test.
QThreadPool &paintingPool();
