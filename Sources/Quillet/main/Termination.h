#pragma once
// SIGTERM (what a logout or a service manager sends) ends the program as its Quit does: the handler only
// writes a byte to a pipe, and the event loop, woken by it, quits. A take being transcribed then stays
// in the history for the next launch to offer Retry.

class QObject;

namespace termination {

// Call once, on the main thread, after the application object exists. `context` owns the watcher.
void quitOnTerminate(QObject* context);

}  // namespace termination
