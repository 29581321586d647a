#pragma once

class QThreadPool;

// The program's own pool for work off the main thread (decoding answers,
// checking pictures, reading card files, letting go of large values).
//
// Qt's raster engine splits a large image draw or fill into parts that run on
// Qt's global pool while the painting thread waits for them: if the program's
// jobs (each up to tens of milliseconds) filled that pool, every frame painted
// meanwhile would wait for one of them to end. The global pool is left to the
// painting.
QThreadPool &workPool();

// Where card faces are painted off the main thread: Qt's global pool itself.
// The raster engine runs a draw in one piece when it is already on one of that
// pool's threads, so a face painted there takes one of its threads instead of
// queuing parts ahead of those of the main thread's frames (which Qt starts
// ahead of queued jobs).
QThreadPool &paintingPool();
