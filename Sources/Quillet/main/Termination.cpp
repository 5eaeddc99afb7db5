/*
 * Turns SIGTERM into an ordinary quit of the event loop, through a pipe whose read end a notifier
 * watches.
 */
#include "Quillet/main/Termination.h"

#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "Quillet/DataFolder/DebugLog.h"

namespace termination {

namespace {

int wakeWrite = -1;

void onTerminate(int) {
    // The signal may land between a failed call and the reading of its errno, which the write
    // could change.
    const int saved = errno;
    const char byte = 1;
    // Async-signal-safe: a full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite, &byte, 1);
    errno = saved;
}

}  // namespace

void quitOnTerminate(QObject* context) {
    std::array<int, 2> pipe{-1, -1};
    // Non-blocking at both ends: the handler cannot stall on a full pipe, and the draining loop
    // ends once the pipe is empty.
    if (::pipe2(pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        debugLog("SIGTERM handler not installed: no pipe");
        return;
    }
    // Set before sigaction(), as the handler may run at once.
    wakeWrite = pipe[1];
    auto* notifier = new QSocketNotifier(pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [readEnd = pipe[0]] {
        char bytes[16];
        while (::read(readEnd, bytes, sizeof bytes) > 0) {
        }
        debugLog("SIGTERM: quitting");
        QCoreApplication::quit();
    });
    struct sigaction action{};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace termination
