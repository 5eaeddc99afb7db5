// The built program on a real desktop (Tests/Support/desktops) whose compositor is killed while a take is
// under way, as a compositor's crash or the session's end ends it: the program ends with it, and once the
// desktop is started again the next launch lists the take as a failed dictation with what was recorded
// until then, and Retry. The test holds no connection to the desktop's display itself: it ends with it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QProcess>

#include "Quillet/Store/Store.h"
#include "Support/DecodedSeconds.h"
#include "Support/PulseRig.h"
#include "Support/RealDesktop.h"
#include "Support/TempFolder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The compositor's process: KWin or GNOME Shell, run with the desktop's runtime folder as its own.
std::optional<pid_t> compositor() {
    const std::string runtime = "XDG_RUNTIME_DIR=" + testdesk::variable("QUILLET_DESKTOP_RUNTIME");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline");
        std::string program;
        std::getline(in, program, '\0');
        if (!program.ends_with("kwin_wayland") && !program.ends_with("gnome-shell")) continue;
        std::ifstream environ(entry.path() / "environ");
        for (std::string variable; std::getline(environ, variable, '\0');)
            if (variable == runtime) return pid_t(std::stol(name));
    }
    return std::nullopt;
}

class CompositorEnd : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (testdesk::name() != GetParam())
            GTEST_SKIP() << "runs on the " << GetParam() << " desktop (its CTest test), not " << testdesk::name();
        if (testdesk::folder().empty()) GTEST_SKIP() << "the " << GetParam() << " desktop is not in this tree";
        if (!std::getenv("QUILLET_PULSE_RIG")) GTEST_SKIP() << "needs the private sound server";
        rig = &PulseRig::get();
        static int argc = 1;
        static char name[] = "compositor-end-test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        fs::create_directories(folder / "home");
        fs::create_directories(folder / "config" / "Quillet");
        std::ofstream(folder / "config" / "Quillet" / "Quillet.conf") << "[General]\nonboarded=true\n";
    }
    void TearDown() override {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(3000);
        }
    }

    // As the table's programs: the desktop's sockets and buses, a data folder and settings of its own.
    void launch() {
        QProcessEnvironment env = testdesk::environment(QProcessEnvironment());
        env.insert("PATH", "/usr/bin:/bin");
        env.insert("HOME", QString::fromStdString(folder.path().string()));
        env.insert("TMPDIR", QString::fromStdString(folder.path().string()));
        env.insert("QUILLET_HOME", QString::fromStdString((folder / "home").string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((folder / "config").string()));
        env.insert("PULSE_SERVER", QString::fromStdString(rig->server));
        env.insert("GSETTINGS_BACKEND", "memory");
        for (const char* proxy : {"http_proxy", "https_proxy"}) env.insert(proxy, "http://127.0.0.1:9");
        program.setProcessEnvironment(env);
        program.start(QUILLET_PROGRAM, {});
        ASSERT_TRUE(program.waitForStarted(testwait::kHangBoundMs));
    }
    std::string log() const { return readFile(folder / "home" / "debug.log"); }
    std::uintmax_t onDisk() const {
        std::uintmax_t most = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder / "home" / "audio", error))
            most = std::max(most, entry.file_size(error));
        return most;
    }

    const PulseRig* rig = nullptr;
    TempFolder folder;
    QProcess program;
};

// On KDE the take is held: KDE's service binds push-to-talk as Ctrl+Alt+Space (Right Ctrl alone is no
// chord it takes). On GNOME, where no key can be held before 48 and 48's portal wants its dialog answered,
// the bar's idle pill starts a hands-free take.
TEST_P(CompositorEnd, ATakeUnderWayWhenTheCompositorIsKilledIsInTheHistoryAtTheNextLaunch) {
    launch();
    const bool kde = GetParam() == "kde5" || GetParam() == "plasma6";
    QStringList release;
    if (kde) {
        ASSERT_TRUE(pumpUntil([&] { return log().find("KDE bound push-to-talk") != std::string::npos; },
                              2 * testwait::kHangBound)) << log();
        release = {"up", "space", "up", "Alt_L", "up", "Control_L"};
        ASSERT_TRUE(testdesk::keys({"down", "Control_L", "down", "Alt_L", "down", "space"}));
    } else {
        ASSERT_TRUE(pumpUntil([&] {
            return testdesk::keys({"click", "640", "783"}) &&
                   pumpUntil([&] { return log().find("recording started") != std::string::npos; }, 2s);
        }, 2 * testwait::kHangBound)) << log();
    }
    const bool begun = pumpUntil([&] { return log().find("recording started") != std::string::npos; });
    if (!begun && !release.isEmpty()) testdesk::keys(release);
    ASSERT_TRUE(begun) << log();
    rig->playSpeech("usb_sink");
    // Killed while the key is still held, once a second or so of the speech is on the disk.
    const bool written = pumpUntil([&] { return onDisk() >= 3000; });
    const std::optional<pid_t> kwin = compositor();
    if (written && kwin) ::kill(*kwin, SIGKILL);
    if (!release.isEmpty()) testdesk::keys(release);  // the outer server's keyboard, still there
    ASSERT_TRUE(written) << log();
    ASSERT_TRUE(kwin) << "no compositor found";
    ASSERT_TRUE(pumpUntil([&] { return program.state() == QProcess::NotRunning; }, 2 * testwait::kHangBound))
        << "the program outlived its desktop";
    EXPECT_EQ(log().find("recording stopping"), std::string::npos) << "the key came up first";

    // The desktop again, as the user logs in again, and the program with it.
    const std::string script = std::string(QUILLET_SOURCE_DIR) + "/Tests/Support/desktops/" + GetParam() + ".sh";
    ASSERT_EQ(std::system(("'" + script + "' start '" + testdesk::folder() + "' >/dev/null 2>&1").c_str()), 0);
    launch();
    std::vector<Transcript> rows;
    ASSERT_TRUE(pumpUntil([&] {
        if (!fs::exists(folder / "home" / "data.sqlite")) return false;
        try {
            rows = Store::openReadOnly(folder / "home" / "data.sqlite")->transcripts();
        } catch (const StoreError&) {
            return false;
        }
        return !rows.empty();
    }, 2 * testwait::kHangBound)) << log();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, TranscriptStatus::failed);
    EXPECT_EQ(rows[0].error, "The program ended during this recording. What it recorded until then is kept, to try again.");
    ASSERT_TRUE(rows[0].audioPath);
    EXPECT_GT(decodedSeconds(*rows[0].audioPath), 0.5);
    std::cout << "kept " << rows[0].durationMs << " ms of the take\n";
}

INSTANTIATE_TEST_SUITE_P(Desktops, CompositorEnd, ::testing::Values("kde5", "plasma6", "gnome43", "gnome48"),
                         [](const auto& info) { return info.param; });

}  // namespace
