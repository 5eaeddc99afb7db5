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

// Runs the event loop until `done` holds or the timeout passes; false on the timeout.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = testwait::kHangBound) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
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
