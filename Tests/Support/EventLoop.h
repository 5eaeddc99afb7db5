#pragma once
// Running the Qt event loop from a test until something happens (a phase, a pasted text, a served
// clipboard), with a deadline.

#include <chrono>
#include <functional>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "Support/HangBound.h"

// Runs the event loop until `done` holds or the timeout passes; false on the timeout, and false too when
// the loop itself was held up past it (something the events ran blocked the thread), even if `done` holds
// by then.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = testwait::kHangBound) {
    QElapsedTimer t;
    t.start();
    for (bool first = true;; first = false) {
        const bool late = t.elapsed() > timeout.count();
        if (done()) return first || !late;
        if (late) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// The process's one Qt application (App: QCoreApplication for a test that needs only an event loop,
// QGuiApplication...), made on the first call; `name` is its program name.
template <class App = QCoreApplication>
App& eventLoopApplication(const char* name) {
    static App* app = [&] {
        static int argc = 1;
        static std::string program = name;
        static char* argv[] = {program.data(), nullptr};
        return new App(argc, argv);
    }();
    return *app;
}

inline void pumpFor(std::chrono::milliseconds span) {
    pumpUntil([] { return false; }, span);
}
