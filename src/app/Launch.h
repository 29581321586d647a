#pragma once

#include "FileSystemDataManager.h"

#include <chrono>
#include <optional>

class MainWindow;
class SharedYearSync;

// The launch of the program, in the order it happens. main() and the
// application object (ZazevEdu) call these steps one after the other; the
// rooms keep their own parts (the store's launch read, the first-frame gate,
// the picture cache's launch picture) and this is where they are put together.
// Every wait of the launch is a named constant in Launch.cpp, beside the step
// that uses it. Step 2 is main()'s own: the application object and its names.
namespace Launch {

// Step 1, main thread, first thing in main(), before the application object:
// installs the program's log handler (Log.h) and starts the launch thread,
// which lists the years, reads the front card and decodes its picture while the
// toolkit starts. `storeOptions` are those the store will be made with.
void start(const FileSystemDataManager::Options &storeOptions);

// Step 3, main thread: the store's options with what step 1 read, for the first
// store made after it (the store uses it only when it read its own folder).
FileSystemDataManager::Options withLaunchRead(FileSystemDataManager::Options storeOptions);

// Step 4, main thread, first thing once the application object and the store
// exist: lets the launch thread use image plugins (applicationWait), loads them
// on the pool meanwhile, and bounds how long work waits for the first frame
// (firstFrameLimit).
void applicationMade();

// Step 5, main thread, before the window is made: waits for the years
// (listingWait), so that the window asks for the first year's cards as it is
// made.
void waitForYears(FileSystemDataManager *store);
// For tests: how long waitForYears waits (nothing: listingWait).
void setListingWait(std::optional<std::chrono::milliseconds> wait);

// Step 6, main thread: shows the window and lets its first frame have the front
// card's picture (pictureShowWait); work held back for that frame goes ahead
// once it has been painted.
void showWindow(MainWindow *window, FileSystemDataManager *store);

// Step 7, main thread, the one quit sequence, run when the application is
// asked to quit (the window's last close, the Quit command,
// QCoreApplication::quit()) while the event loop still runs: the windows
// close; picture conversions under way and notes waiting for their save are
// handed to the store, and its writes awaited, within quitSaveLimit; a kept
// launch picture whose card changed is dropped (beforeQuit); then the cards
// saved last go up, the event loop running meanwhile, within
// SharedYearSync::quitFlushLimit; then the application ends (exit(0)). A
// request while the sequence runs is dropped. When the event loop ends some
// other way (exit()), beforeQuit runs at aboutToQuit and what is not uploaded
// stays in the outbox for the next launch. All before the store's worker
// stops, when the store goes. What this sets up lives as long as `owner`,
// the application object.
void handleQuit(QObject *owner, FileSystemDataManager *store, SharedYearSync *sync);
// The bound of the saves at quit.
inline constexpr std::chrono::milliseconds quitSaveLimit{5000};
// The saves of the quit sequence (blocking, within `limit`: quitSaveLimit, which
// tests shorten) and the drop of a stale launch picture.
void beforeQuit(FileSystemDataManager *store = nullptr, std::chrono::milliseconds limit = quitSaveLimit);

} // namespace Launch
