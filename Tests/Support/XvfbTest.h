#pragma once
// The fixture of the tests on an X server of their own (quillet_xvfb_fixture, quillet_desktop_fixture): the
// server's display, the test skipped when it runs without one, and an XTest client connected to it that
// types and clicks as a user would. A fixture derives from XvfbTest<> (XvfbTest<ItsBase> over a fixture of
// its own) and starts its SetUp with
//     XvfbTest::SetUp();
//     if (IsSkipped() || HasFatalFailure()) return;

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Support/XTestClient.h"

namespace testx {

template <class Base = ::testing::Test>
class XvfbTest : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        display = fixtureDisplay();
        if (display.empty()) GTEST_SKIP() << "needs the Xvfb fixture";
        client = std::make_unique<XTestClient>(display);
        ASSERT_TRUE(client->ok());
    }

    std::string display;
    std::unique_ptr<XTestClient> client;
};

// The process's one Qt application (App: QGuiApplication, QApplication...), made on the first call on
// `display`, which DISPLAY names from then on; `name` is its program name.
template <class App>
App& application(const std::string& display, const char* name) {
    static App* app = [&] {
        ::setenv("DISPLAY", display.c_str(), 1);
        static int argc = 1;
        static std::string program = name;
        static char* argv[] = {program.data(), nullptr};
        return new App(argc, argv);
    }();
    return *app;
}

}  // namespace testx
