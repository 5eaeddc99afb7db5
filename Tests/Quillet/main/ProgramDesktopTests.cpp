// The program on a desktop of the test's own: a private Xvfb, the private sound server with its virtual
// microphones, a private session bus (with a keyring) on which the test serves the panel's tray, and the
// paste-target window. The program is started as a user starts it, with its own data folder and settings.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "LiveWindow.h"
#include "Paster/PasteTargetClient.h"
#include "Support/PulseRig.h"
#include "Support/SettingsPortal.h"
#include "Support/TempFolder.h"
#include "Support/XTestClient.h"
#include "TrayHost.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

QGuiApplication* application(const std::string& display) {
    static QGuiApplication* app = [&] {
        ::setenv("DISPLAY", display.c_str(), 1);
        static int argc = 1;
        static char name[] = "QuilletProgramDesktopTests";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    return app;
}

class ProgramDesktop : public testing::Test {
protected:
    void SetUp() override {
        display = testx::fixtureDisplay();
        if (display.empty()) GTEST_SKIP() << "needs the Xvfb fixture";
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus) GTEST_SKIP() << "needs the private session bus";
        busAddress = bus;
        rig = &PulseRig::get();
        application(display);
        fs::create_directories(folder / "home");
        fs::create_directories(folder / "config" / "Quillet");
    }
    void TearDown() override {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(3000);
        }
    }

    void settings(const std::string& lines) {
        std::ofstream(folder / "config" / "Quillet" / "Quillet.conf") << "[General]\n" << lines;
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env;
        const auto set = [&env](const char* name, const std::string& value) {
            env.insert(name, QString::fromStdString(value));
        };
        set("PATH", "/usr/bin:/bin");
        set("HOME", folder.path().string());
        set("TMPDIR", folder.path().string());
        set("XDG_RUNTIME_DIR", folder.path().string());
        set("QUILLET_HOME", (folder / "home").string());
        set("XDG_CONFIG_HOME", (folder / "config").string());
        set("DISPLAY", display);
        set("DBUS_SESSION_BUS_ADDRESS", busAddress);
        set("PULSE_SERVER", rig->server);
        set("GSETTINGS_BACKEND", "memory");
        // Nothing but loopback: the private model's download at launch fails at once.
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) set(proxy, "http://127.0.0.1:9");
        return env;
    }

    void launch(const QStringList& args = {}) {
        program.setProcessEnvironment(environment());
        program.setProcessChannelMode(QProcess::SeparateChannels);
        program.start(QUILLET_PROGRAM, args);
        ASSERT_TRUE(program.waitForStarted(5000));
    }
    std::string log() const { return readFile(folder / "home" / "debug.log"); }
    bool launched() {
        return pumpUntil([&] { return log().find("launched: ") != std::string::npos; }, 30s);
    }
    std::string errors() { return program.readAllStandardError().toStdString(); }

    // Whether the X server has a window with this title (the program's main window, say).
    bool hasWindow(const std::string& title) const {
        QProcess tree;
        tree.start("xwininfo", {"-display", QString::fromStdString(display), "-root", "-tree"});
        tree.waitForFinished(5000);
        return tree.readAllStandardOutput().contains(QByteArray::fromStdString("\"" + title + "\""));
    }

    std::string display, busAddress;
    const PulseRig* rig = nullptr;
    TempFolder folder;
    QProcess program;
};

class ProgramTray : public ProgramDesktop {};

// The program as people run it, against the pictures it renders of itself (--screens): a window manager
// and the desktop portal's colour scheme on top of the desktop above.
class ProgramLive : public ProgramDesktop {
protected:
    void SetUp() override {
        ProgramDesktop::SetUp();
        if (IsSkipped()) return;
        portalBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(busAddress), QStringLiteral("quillet-test-portal")));
        ASSERT_TRUE(portal.serve(*portalBus));
        QProcessEnvironment env;
        env.insert("DISPLAY", QString::fromStdString(display));
        env.insert("HOME", QString::fromStdString(folder.path().string()));
        windowManager.setProcessEnvironment(env);
        windowManager.start("openbox", {"--sm-disable"});
        ASSERT_TRUE(windowManager.waitForStarted(5000)) << "needs openbox";
        ASSERT_TRUE(pumpUntil([&] { return rootHas("_NET_SUPPORTING_WM_CHECK"); }, 10s)) << "openbox never came up";
        fs::create_directories(shots);
    }
    void TearDown() override {
        ProgramDesktop::TearDown();
        if (windowManager.state() != QProcess::NotRunning) {
            windowManager.terminate();
            if (!windowManager.waitForFinished(3000)) windowManager.kill();
            windowManager.waitForFinished(3000);
        }
        portalBus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("quillet-test-portal"));
    }

    bool rootHas(const char* property) const {
        QProcess xprop;
        xprop.start("xprop", {"-display", QString::fromStdString(display), "-root", property});
        xprop.waitForFinished(5000);
        return xprop.readAllStandardOutput().contains("window id");
    }

    // Renders every picture of --screens into `pictures`, on the data folder and settings the live
    // program then starts from, so both show the same history.
    void renderPictures() {
        QProcess screens;
        QProcessEnvironment env = environment();
        screens.setProcessEnvironment(env);
        screens.start(QUILLET_PROGRAM, {"--screens", QString::fromStdString(pictures.string())});
        ASSERT_TRUE(screens.waitForStarted(5000));
        ASSERT_TRUE(pumpUntil([&] { return screens.state() == QProcess::NotRunning; }, 90s));
        ASSERT_EQ(screens.exitCode(), 0) << screens.readAllStandardError().toStdString();
    }

    // The main window's picture on the screen, saved among the test's pictures as `name`.
    QImage shot(const std::string& name) {
        pumpFor(400ms);  // what changed is painted
        const auto window = live::windowNamed(display, "Tavro Beta");
        EXPECT_TRUE(window) << "no main window";
        if (!window) return {};
        const auto area = live::geometry(display, *window);
        EXPECT_TRUE(area) << "the main window is not on the screen";
        if (!area) return {};
        origin = area->topLeft();
        QImage image = live::grabScreen(*area);
        image.save(QString::fromStdString((shots / (name + ".png")).string()));
        return image;
    }
    QImage picture(const std::string& name) const {
        return QImage(QString::fromStdString((pictures / name).string())).convertToFormat(QImage::Format_RGB32);
    }
    // Changes the desktop's colour scheme and waits until the window shows it at `probe` (a point of the
    // window whose colour tells the two apart).
    void setScheme(uint scheme, QPoint probe, QRgb expected) {
        ASSERT_TRUE(portal.setScheme(scheme));
        EXPECT_TRUE(pumpUntil(
            [&] {
                const QImage image = live::grabScreen(QRect(origin + probe, QSize(1, 1)));
                return !image.isNull() && (image.pixel(0, 0) | 0xff000000u) == (expected | 0xff000000u);
            },
            5s))
            << "the window never took colour scheme " << scheme;
    }
    void click(QPoint at) {
        keyboard->click(origin.x() + at.x(), origin.y() + at.y());
        keyboard->sync();
    }
    void type(std::initializer_list<uint8_t> keys) {
        for (const uint8_t k : keys) keyboard->tap(k);
        keyboard->sync();
    }

    testbus::SettingsPortal portal{1};
    std::unique_ptr<QDBusConnection> portalBus;
    QProcess windowManager;
    fs::path pictures = folder / "pictures";
    fs::path shots = fs::path(LIVE_SHOTS_DIR);
    QPoint origin;
    std::unique_ptr<testx::XTestClient> keyboard;
};
class ProgramDictation : public ProgramDesktop {};
class ProgramMicTest : public ProgramDesktop {};

std::optional<int> itemId(const std::vector<testbus::TrayHost::MenuItem>& menu, const QString& label) {
    for (const auto& item : menu)
        if (item.label == label) return item.id;
    return std::nullopt;
}

}  // namespace

TEST_F(ProgramTray, TheStatusMenuOpensTheMainWindowAndQuits) {
    testbus::TrayHost tray(busAddress);
    ASSERT_TRUE(tray.ok());
    settings("onboarded=true\n");
    launch({"--autostart"});
    ASSERT_TRUE(launched()) << errors();
    ASSERT_TRUE(pumpUntil([&] { return !tray.items().isEmpty(); }, 10s)) << "the tray icon never registered";
    std::optional<std::vector<testbus::TrayHost::MenuItem>> menu;
    ASSERT_TRUE(pumpUntil([&] { return (menu = tray.menu()) && !menu->empty(); }, 5s));

    std::vector<QString> labels;
    for (const auto& item : *menu) labels.push_back(item.separator ? "-" : item.label);
    ASSERT_EQ(labels.size(), 8u);
    EXPECT_TRUE(labels[0].startsWith("Tavro")) << labels[0].toStdString();
    EXPECT_FALSE(menu->front().enabled) << "the name and version line is not an action";
    EXPECT_EQ(std::vector<QString>(labels.begin() + 1, labels.end()),
              (std::vector<QString>{"-", "Open Tavro", "Paste Last Dictation", "Settings\u2026", "Acknowledgements", "-",
                                    "Quit"}));

    EXPECT_FALSE(hasWindow("Tavro Beta")) << "started at login: no window, the tray is there";
    ASSERT_TRUE(tray.click(*itemId(*menu, "Open Tavro")));
    EXPECT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); }, 5s)) << "Open Tavro showed no window";

    ASSERT_TRUE(tray.click(*itemId(*menu, "Quit")));
    EXPECT_TRUE(pumpUntil([&] { return program.state() == QProcess::NotRunning; }, 5s));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

TEST_F(ProgramTray, OnboardingOpensAtLaunchUntilItIsFinished) {
    launch({"--autostart"});
    ASSERT_TRUE(launched()) << errors();
    EXPECT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); }, 5s)) << "a first run shows the main window";
}

TEST_F(ProgramTray, ALaunchByTheUserOpensTheWindow) {
    testbus::TrayHost tray(busAddress);
    ASSERT_TRUE(tray.ok());
    settings("onboarded=true\n");
    launch();  // as the application menu starts it
    ASSERT_TRUE(launched()) << errors();
    EXPECT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); }, 5s)) << "a menu launch opened nothing";
}

TEST_F(ProgramTray, TheIconComesWithAPanelStartedLaterAndALeftClickOpensTheWindow) {
    settings("onboarded=true\n");
    launch({"--autostart"});  // at login, before the panel
    ASSERT_TRUE(launched()) << errors();
    pumpFor(1s);
    testbus::TrayHost tray(busAddress);
    ASSERT_TRUE(tray.ok());
    ASSERT_TRUE(pumpUntil([&] { return !tray.items().isEmpty(); }, 10s)) << "the icon never came to the late panel";

    // Legible on light and dark panels: a coloured mark, not a glyph in one colour.
    const QImage icon = tray.icon();
    ASSERT_FALSE(icon.isNull());
    icon.save(QString::fromStdString(fs::path(LIVE_SHOTS_DIR).string()) + "/tray-icon.png");
    for (const QRgb panel : {qRgb(0xF5, 0xF5, 0xF5), qRgb(0x1E, 0x1E, 0x1E)}) {
        double best = 1;
        for (int y = 0; y < icon.height(); ++y)
            for (int x = 0; x < icon.width(); ++x)
                if (qAlpha(icon.pixel(x, y)) == 255) best = std::max(best, live::contrast(icon.pixel(x, y), panel));
        EXPECT_GE(best, 4.5) << "on the panel " << std::hex << panel;
    }

    EXPECT_FALSE(hasWindow("Tavro Beta"));
    ASSERT_TRUE(tray.activate());
    EXPECT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); }, 5s)) << "a left click on the icon opened nothing";
}

TEST_F(ProgramTray, WithNoPanelTheWindowOpensAfterAFewSeconds) {
    settings("onboarded=true\n");
    launch({"--autostart"});
    ASSERT_TRUE(launched()) << errors();
    EXPECT_FALSE(hasWindow("Tavro Beta")) << "a panel may still come";
    EXPECT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); }, 10s)) << "the program runs unseen";
}

namespace key {
constexpr uint8_t backspace = 22, q = 24, f = 41, x = 53, tab = 23, ret = 36;
}

TEST_F(ProgramLive, ThePagesLookAsTheirPicturesInDarkAndLight) {
    renderPictures();
    if (HasFatalFailure()) return;
    keyboard = std::make_unique<testx::XTestClient>(display);
    ASSERT_TRUE(keyboard->ok());
    launch();  // the portal prefers dark; the appearance setting follows the system
    ASSERT_TRUE(launched()) << errors();
    ASSERT_TRUE(pumpUntil([&] { return live::windowNamed(display, "Tavro Beta").has_value(); }, 10s))
        << "a launch by the user opens the window";
    pumpFor(1500ms);

    // Dark from the first picture on: the sidebar, the page and the stock widgets.
    const QImage homeDark = shot("home-dark");
    EXPECT_LT(live::differingShare(homeDark, picture("S10-home-dark.png")), 0.03);
    EXPECT_EQ(homeDark.pixel(100, 300) & 0xffffff, 0x16161Du) << "the dark sidebar";

    // Typed text and the placeholder in the search field.
    const QRect search(236, 192, 400, 22);
    EXPECT_GE(live::regionContrast(homeDark, search).best, 4.5) << "the placeholder";
    click({550, 203});
    type({key::x, key::q, key::x});
    const QImage typed = shot("home-dark-typed");
    EXPECT_GE(live::regionContrast(typed, search).best, 4.5) << "typed text";
    type({key::backspace, key::backspace, key::backspace});

    // Back to light: everything repaints at once, the sidebar too.
    setScheme(0, {100, 300}, 0xF3F3F7);
    const QImage homeLight = shot("home-light");
    EXPECT_LT(live::differingShare(homeLight, picture("S10-home.png")), 0.03);

    const std::pair<QPoint, const char*> pages[] = {
        {{100, 100}, "S12-dictionary"}, {{100, 134}, "S13-snippets"}, {{100, 168}, "S14-style"}};
    for (const auto& [item, name] : pages) {
        click(item);
        const QImage page = shot(std::string("live-") + name);
        EXPECT_LT(live::differingShare(page, picture(std::string(name) + ".png")), 0.03) << name;
    }

    // Settings, dark: the pickers, the scroll bar, the confirmation.
    setScheme(1, {100, 300}, 0x16161D);
    click({70, 594});
    shot("settings-dark");
    EXPECT_EQ(errors().find("QPainter"), std::string::npos);
}

TEST_F(ProgramDictation, HoldingTheKeyWhileSpeakingPastesTheTextAndTheMenuPastesItAgain) {
    testbus::TrayHost tray(busAddress);
    ASSERT_TRUE(tray.ok());
    // Private mode with no speech model on disk: the system recognizer hears it, on this computer.
    settings("onboarded=true\nprivateMode=true\ncleanup=light\n");
    const std::string sentence = "please call me back when you get home tonight";
    const std::string wav = rig->dir + "/program-speech.wav";
    PulseRig::run("espeak-ng -v en-us+f3 -s 150 -w " + rig->dir + "/program-spoken.wav '" + sentence + "' && sox " +
                  rig->dir + "/program-spoken.wav -r 16000 -c 1 -b 16 " + wav);

    PasteTargetClient target;
    ASSERT_TRUE(target.start({}, display, nullptr));
    launch();
    ASSERT_TRUE(launched()) << errors();
    ASSERT_NE(log().find("launched: accessibility true"), std::string::npos) << log();

    testx::XTestClient keyboard(display);
    ASSERT_TRUE(keyboard.ok());
    keyboard.press(testx::kc::controlR);
    keyboard.sync();
    ASSERT_TRUE(pumpUntil([&] { return log().find("recording started") != std::string::npos; }, 5s)) << log();
    QProcess play;
    play.start("paplay", {"--latency-msec=20", "-d", "usb_sink", QString::fromStdString(wav)});
    ASSERT_TRUE(play.waitForStarted(3000));
    ASSERT_TRUE(pumpUntil([&] { return play.state() == QProcess::NotRunning; }, 15s));
    keyboard.release(testx::kc::controlR);
    keyboard.sync();

    // The recognizer loads its model for every dictation, which takes long on a busy machine.
    ASSERT_TRUE(pumpUntil([&] { return !target.text().empty(); }, 150s)) << log();
    const std::string pasted = target.text();
    EXPECT_NE(pasted.find_first_not_of(' '), std::string::npos);

    ASSERT_TRUE(pumpUntil([&] { return !tray.items().isEmpty(); }, 5s));
    const auto menu = tray.menu();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(tray.click(*itemId(*menu, "Paste Last Dictation")));
    EXPECT_TRUE(target.waitForText(pasted + pasted, 10s)) << "the window holds \"" << target.text() << "\"";
    EXPECT_TRUE(fs::is_empty(folder / "home" / "audio")) << "the recording goes once transcribed";
}

TEST_F(ProgramMicTest, ReportsTheMicrophoneAndTheSpeechItHeard) {
    launch({"--mictest"});
    ASSERT_TRUE(pumpUntil([&] { return program.canReadLine(); }, 10s)) << errors();
    EXPECT_EQ(program.readLine().toStdString(), "Recording 4 seconds. Say something.\n");
    rig->playSpeech("usb_sink");
    ASSERT_TRUE(pumpUntil([&] { return program.state() == QProcess::NotRunning; }, 15s));
    EXPECT_EQ(program.exitCode(), 0) << errors();
    const std::string report = program.readAllStandardOutput().toStdString();
    double seconds = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "mic used: USB Microphone, speech heard: %lf s", &seconds), 1) << report;
    EXPECT_GT(seconds, 0.5) << report;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        EXPECT_EQ(entry.path().filename().string().rfind("tavro-mictest-", 0), std::string::npos)
            << "the recording's folder outlived the test";
}
