// The program on a desktop of the test's own (the desktop fixture: Xvfb with a window manager, a session bus
// with a keyring and the accessibility bus, on which the test serves the panel's tray, and GTK applications
// open), the private sound server with its virtual microphones, and the paste-target window. The program
// is started as a user starts it, with its own data folder and settings.
#include "ProgramDesktop.h"

#include <algorithm>
#include <functional>
#include <set>

#include "LiveWindow.h"
#include "Paster/PasteTargetClient.h"
#include "Support/Desktop.h"
#include "Support/FullDisk.h"
#include "Support/WalCommits.h"
#include "Store/Sql.h"
#include "Quillet/Store/Store.h"
#include "TrayHost.h"
#include "Quillet/main/MenuBarMark.h"

namespace {

class ProgramTray : public ProgramDesktop {
protected:
    void SetUp() override {
        ProgramDesktop::SetUp();
        fs::create_directories(LIVE_SHOTS_DIR);  // the icons' pictures, kept for a look
    }

    // The main window, once the launch has shown it.
    std::optional<unsigned long> mainWindow() {
        std::optional<unsigned long> window;
        pumpUntil([&] { return (window = live::windowNamed(display, "Tavro Beta")).has_value(); });
        return window;
    }
    // Shown, not minimised, and the window in front.
    bool inFront(unsigned long window) const {
        const live::Shown s = live::shown(display, window);
        return s.mapped && !s.hidden && s.active;
    }
    std::string describe(unsigned long window) const {
        const live::Shown s = live::shown(display, window);
        return std::string("mapped ") + (s.mapped ? "yes" : "no") + ", minimised " + (s.hidden ? "yes" : "no") +
               ", in front " + (s.active ? "yes" : "no");
    }
    // Starts the program again as the user would, while it runs; its exit status.
    int launchAgain() {
        QProcess second;
        second.setProcessEnvironment(environment());
        second.start(QUILLET_PROGRAM, {});
        if (!pumpUntil([&] { return second.state() == QProcess::NotRunning; }, 2 * testwait::kHangBound)) {
            second.kill();
            second.waitForFinished(testwait::kHangBoundMs);
            ADD_FAILURE() << "the second launch did not end";
            return -1;
        }
        return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
    }
};
// How long a login start waits for a tray before it opens the window (AppDelegate::trayGraceMs).
constexpr int AppDelegateTrayGraceMs = 4000;
class ProgramDictation : public ProgramDesktop {
protected:
    // The sentence spoken, as a 16 kHz mono WAV in the rig's folder.
    std::string spoken(const std::string& name, const std::string& sentence) {
        const std::string wav = rig->dir + "/" + name + "-speech.wav";
        PulseRig::run("espeak-ng -v en-us+f3 -s 150 -w " + rig->dir + "/" + name + "-spoken.wav '" + sentence +
                      "' && sox " + rig->dir + "/" + name + "-spoken.wav -r 16000 -c 1 -b 16 " + wav);
        return wav;
    }
    // Holds Right Ctrl while the WAV plays into the USB microphone.
    void holdWhilePlaying(const std::string& wav) {
        testx::XTestClient& keyboard = *client;
        keyboard.press(testx::kc::controlR);
        keyboard.sync();
        ASSERT_TRUE(pumpUntil([&] { return log().find("recording started") != std::string::npos; })) << log();
        QProcess play;
        play.start("paplay", {"--latency-msec=20", "-d", "usb_sink", QString::fromStdString(wav)});
        ASSERT_TRUE(play.waitForStarted(testwait::kHangBoundMs));
        ASSERT_TRUE(pumpUntil([&] { return play.state() == QProcess::NotRunning; }));
        keyboard.release(testx::kc::controlR);
        keyboard.sync();
    }
};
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
    ASSERT_TRUE(pumpUntil([&] { return !tray.items().isEmpty(); })) << "the tray icon never registered";
    std::optional<std::vector<testbus::TrayHost::MenuItem>> menu;
    ASSERT_TRUE(pumpUntil([&] { return (menu = tray.menu()) && !menu->empty(); }));

    std::vector<QString> labels;
    for (const auto& item : *menu) labels.push_back(item.separator ? "-" : item.label);
    ASSERT_EQ(labels.size(), 8u);
    EXPECT_TRUE(labels[0].startsWith("Tavro")) << labels[0].toStdString();
    EXPECT_FALSE(menu->front().enabled) << "the name and version line is not an action";
    EXPECT_EQ(std::vector<QString>(labels.begin() + 1, labels.end()),
              (std::vector<QString>{"-", "Open Tavro", "Paste Last Dictation", "Settings\u2026", "Acknowledgements", "-",
                                    "Quit"}));
    // A panel's menu takes no keys, and Ctrl+Q works only inside the main window: no item shows one.
    for (const auto& item : *menu) EXPECT_EQ(item.shortcut.toStdString(), "") << item.label.toStdString();

    EXPECT_FALSE(hasWindow("Tavro Beta")) << "started at login: no window, the tray is there";
    ASSERT_TRUE(tray.click(*itemId(*menu, "Open Tavro")));
    EXPECT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); })) << "Open Tavro showed no window";

    ASSERT_TRUE(tray.click(*itemId(*menu, "Quit")));
    EXPECT_TRUE(pumpUntil([&] { return program.state() == QProcess::NotRunning; }));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

// The tray's Quit while a word is half typed in the Dictionary's sheet: the program stays and asks, over the
// sheet, which keeps what was typed; Return answers Cancel, and the program goes on.
TEST_F(ProgramTray, TheTraysQuitAsksAboutAHalfTypedSheet) {
    testbus::TrayHost tray(busAddress);
    ASSERT_TRUE(tray.ok());
    settings("onboarded=true\n");
    launch();
    ASSERT_TRUE(launched()) << errors();
    const std::optional<unsigned long> window = mainWindow();
    ASSERT_TRUE(window) << "no main window";
    ASSERT_TRUE(pumpUntil([&] { return inFront(*window); })) << describe(*window);
    const std::optional<QRect> area = live::geometry(display, *window);
    ASSERT_TRUE(area);
    client->click(area->x() + 100, area->y() + 100);  // Dictionary, in the sidebar
    client->sync();
    constexpr uint8_t keyN = 57;
    std::optional<unsigned long> sheet;
    // Ctrl+N opens the form once the Dictionary page shows.
    ASSERT_TRUE(pumpUntil([&] {
        client->chord({testx::kc::controlL, keyN});
        client->sync();
        return pumpUntil([&] { return (sheet = live::windowNamed(display, "Add a word")).has_value(); }, 1s);
    })) << "Ctrl+N on the Dictionary page opened no sheet";
    ASSERT_TRUE(pumpUntil([&] { return inFront(*sheet); })) << "the sheet never took the keyboard";
    const std::optional<QRect> sheetArea = live::geometry(display, *sheet);
    ASSERT_TRUE(sheetArea);
    const QImage empty = live::grabScreen(*sheetArea);
    for (int i = 0; i < 3; ++i) client->tap(testx::kc::a);
    client->sync();
    ASSERT_TRUE(pumpUntil([&] { return live::differingShare(live::grabScreen(*sheetArea), empty) > 0.02; }))
        << "the typing never showed";

    std::optional<std::vector<testbus::TrayHost::MenuItem>> menu;
    ASSERT_TRUE(pumpUntil([&] { return (menu = tray.menu()) && !menu->empty(); }));
    ASSERT_TRUE(tray.click(*itemId(*menu, "Quit")));
    std::optional<unsigned long> question;
    EXPECT_TRUE(pumpUntil([&] { return (question = live::windowNamed(display, "Quit without saving?")).has_value(); }))
        << "Quit dropped the half-typed sheet without asking";
    EXPECT_EQ(program.state(), QProcess::Running);
    if (!question) return;
    ASSERT_TRUE(pumpUntil([&] { return inFront(*question); }));
    client->tap(36);  // Return: Cancel, the default
    client->sync();
    EXPECT_TRUE(pumpUntil([&] { return !live::windowNamed(display, "Quit without saving?"); }));
    EXPECT_TRUE(live::windowNamed(display, "Add a word").has_value()) << "the sheet stays";
    EXPECT_EQ(program.state(), QProcess::Running);
}

TEST_F(ProgramTray, OnboardingOpensAtLaunchUntilItIsFinished) {
    launch({"--autostart"});
    ASSERT_TRUE(launched()) << errors();
    EXPECT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); })) << "a first run shows the main window";
}

TEST_F(ProgramTray, ALaunchByTheUserOpensTheWindow) {
    testbus::TrayHost tray(busAddress);
    ASSERT_TRUE(tray.ok());
    settings("onboarded=true\n");
    launch();  // as the application menu starts it
    ASSERT_TRUE(launched()) << errors();
    EXPECT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); })) << "a menu launch opened nothing";
}

TEST_F(ProgramTray, TheWindowShowsTheBrandMarkAsItsIcon) {
    settings("onboarded=true\n");
    launch();
    ASSERT_TRUE(launched()) << errors();
    std::optional<unsigned long> window;
    ASSERT_TRUE(pumpUntil([&] { return (window = live::windowNamed(display, "Tavro Beta")).has_value(); }));
    // What title bars, task switchers and taskbars show: the tray's mark, from small to large.
    std::vector<QImage> icons;
    ASSERT_TRUE(pumpUntil([&] { return !(icons = live::icons(display, *window)).empty(); })) << "no _NET_WM_ICON";
    int largest = 0;
    for (const QImage& icon : icons) {
        SCOPED_TRACE(icon.width());
        ASSERT_EQ(icon.width(), icon.height());
        largest = std::max(largest, icon.width());
        icon.save(QString::fromStdString((fs::path(LIVE_SHOTS_DIR) / ("window-icon-" + std::to_string(icon.width()) + ".png")).string()));
        const QImage shown = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const QImage mark = menuBarMarkImage(icon.width());
        int differing = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) {
                const QRgb a = shown.pixel(x, y), b = mark.pixel(x, y);
                if (std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)),
                              std::abs(qAlpha(a) - qAlpha(b))}) > 3)
                    ++differing;
            }
        EXPECT_EQ(differing, 0) << "pixels that are not the brand mark's";
    }
    EXPECT_GE(largest, 128) << "task switchers show the icon large";
}

// A second launch (the application menu again, a terminal) brings the window back in front, however the user
// put it away.
TEST_F(ProgramTray, ASecondLaunchBringsTheWindowBackInFront) {
    settings("onboarded=true\n");
    launch();
    ASSERT_TRUE(launched()) << errors();
    std::optional<unsigned long> window = mainWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(pumpUntil([&] { return inFront(*window); })) << describe(*window);

    constexpr uint8_t keyW = 25;
    const struct {
        const char* how;
        std::function<void()> putAway;
        bool askAgain;
    } cases[] = {
        {"minimised", [&] { live::minimise(display, *window); }, true},
        {"closed with Ctrl+W",
         [&] {
             client->chord({testx::kc::controlL, keyW});
             client->sync();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // A request to the window manager is made again now and then while the window shows: openbox can pass
        // over one that comes as it is still taking the window on.
        c.putAway();
        int polls = 0;
        ASSERT_TRUE(pumpUntil([&] {
            if (!live::shown(display, *window).mapped) return true;
            if (c.askAgain && ++polls % 200 == 0) c.putAway();
            return false;
        })) << describe(*window);
        // Meanwhile the user works in another application, typing in it.
        testdesk::GtkEntryApp other;
        ASSERT_TRUE(other.start("Other work", "draft"));
        client->tap(testx::kc::a);
        client->sync();
        ASSERT_TRUE(other.waitForText("drafta")) << "the other application did not get the key";
        EXPECT_EQ(launchAgain(), 0);
        // Shown again, the window may have a new X window.
        EXPECT_TRUE(pumpUntil([&] { return (window = live::windowNamed(display, "Tavro Beta")) && inFront(*window); }))
            << (window ? describe(*window) : "no window");
        ASSERT_TRUE(window);
    }
    EXPECT_EQ(program.state(), QProcess::Running);
}

// Weeks of recordings past their 14 days (a machine that was off, a history brought along): the launch
// clears them in one transaction and removes their files while the window opens and answers.
TEST_F(ProgramTray, ABacklogOfOldRecordingsIsPurgedInOneGoWhileTheWindowOpens) {
    constexpr int backlog = 3000;
    settings("onboarded=true\n");
    const fs::path home = folder / "home", database = home / "data.sqlite";
    fs::create_directories(home / "audio");
    { Store tables(database); }
    std::vector<fs::path> files;
    {
        Sql sql(database);
        sql.exec("BEGIN");
        const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 15);
        for (int i = 0; i < backlog; ++i) {
            files.push_back(home / "audio" / ("OLD-" + std::to_string(i) + ".m4a"));
            std::ofstream(files.back()) << "m4a";
            sql.query("INSERT INTO transcripts (id, created_at, updated_at, audio_path) VALUES (?1, ?2, ?2, ?3)",
                      {"old-" + std::to_string(i),
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(old.time_since_epoch()).count() - i),
                       files.back().string()});
        }
        sql.exec("COMMIT");
        sql.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }

    launch();
    ASSERT_TRUE(launched()) << errors();
    const std::optional<unsigned long> window = mainWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(pumpUntil([&] { return inFront(*window); })) << describe(*window);
    EXPECT_EQ(launchAgain(), 0) << "the running program answers a second launch";
    EXPECT_TRUE(pumpUntil([&] {
        return std::none_of(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); });
    })) << "recordings left";

    Sql sql(database);
    EXPECT_EQ(sql.value("SELECT count(*) FROM transcripts"), std::to_string(backlog)) << "the rows stay";
    EXPECT_EQ(sql.value("SELECT count(*) FROM transcripts WHERE audio_path IS NOT NULL"), "0");
    EXPECT_EQ(walCommits(database), 1) << "one transaction";
    EXPECT_EQ(program.state(), QProcess::Running);
}

TEST_F(ProgramTray, TheIconComesWithAPanelStartedLaterAndALeftClickOpensTheWindow) {
    settings("onboarded=true\n");
    launch({"--autostart"});  // at login, before the panel
    ASSERT_TRUE(launched()) << errors();
    pumpFor(1s);
    testbus::TrayHost tray(busAddress);
    ASSERT_TRUE(tray.ok());
    ASSERT_TRUE(pumpUntil([&] { return !tray.items().isEmpty(); })) << "the icon never came to the late panel";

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
    EXPECT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); })) << "a left click on the icon opened nothing";
}

TEST_F(ProgramTray, TheIconDocksInAnXEmbedTrayThatComesLater) {
    settings("onboarded=true\n");
    launch({"--autostart"});
    ASSERT_TRUE(launched()) << errors();
    pumpFor(1s);
    testbus::XEmbedTray tray(display);
    ASSERT_TRUE(tray.ok());
    EXPECT_TRUE(pumpUntil([&] { return tray.docked(); })) << "the icon never came to the late tray";
    pumpFor(std::chrono::milliseconds(AppDelegateTrayGraceMs));
    EXPECT_FALSE(hasWindow("Tavro Beta")) << "with a tray there, a login start stays in it";
}

TEST_F(ProgramTray, WithNoPanelTheWindowOpensAfterAFewSeconds) {
    settings("onboarded=true\n");
    launch({"--autostart"});
    ASSERT_TRUE(launched()) << errors();
    EXPECT_FALSE(hasWindow("Tavro Beta")) << "a panel may still come";
    EXPECT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); })) << "the program runs unseen";
}

TEST_F(ProgramDictation, HoldingTheKeyWhileSpeakingPastesTheTextAndTheMenuPastesItAgain) {
    testbus::TrayHost tray(busAddress);
    ASSERT_TRUE(tray.ok());
    // Private mode with no speech model on disk: the system recognizer hears it, on this computer.
    settings("onboarded=true\nprivateMode=true\ncleanup=light\n");
    const std::string wav = spoken("program", "please call me back when you get home tonight");

    // An accessible application that has stopped answering must not hold the dictation up.
    testdesk::GtkEntryApp hung;
    ASSERT_TRUE(hung.start("Hung entry", "", testdesk::GtkEntryApp::background | testdesk::GtkEntryApp::hung));
    PasteTargetClient target;
    ASSERT_TRUE(target.start({}, display, nullptr));
    launch({"--autostart"});  // running in the tray, as after a login
    ASSERT_TRUE(launched()) << errors();
    ASSERT_NE(log().find("launched: accessibility true"), std::string::npos) << log();

    holdWhilePlaying(wav);
    if (HasFatalFailure()) return;

    // The recognizer loads its model for every dictation, which takes long on a busy machine.
    ASSERT_TRUE(pumpUntil([&] { return !target.text().empty(); }, 150s)) << log();
    const std::string pasted = target.text();
    EXPECT_NE(pasted.find_first_not_of(' '), std::string::npos);

    ASSERT_TRUE(pumpUntil([&] { return !tray.items().isEmpty(); }));
    const auto menu = tray.menu();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(tray.click(*itemId(*menu, "Paste Last Dictation")));
    EXPECT_TRUE(target.waitForText(pasted + pasted)) << "the window holds \"" << target.text() << "\"";
    EXPECT_TRUE(fs::is_empty(folder / "home" / "audio")) << "the recording goes once transcribed";
}

// A dictation onto a disk that fills while the user speaks (the USB microphone, with the built-in one's
// backup take beside it): the first words, which reached the disk, are pasted, and the history row says
// that not all of the recording could be saved. Once dictated, the recording goes as any other.
TEST_F(ProgramDictation, ADictationOntoADiskThatFillsPastesWhatWasKeptAndSaysSo) {
    testbus::TrayHost tray(busAddress);  // else the window opens in front after a few seconds
    ASSERT_TRUE(tray.ok());
    settings("onboarded=true\nprivateMode=true\ncleanup=light\n");
    const std::string wav = spoken("filling", "please call me back when you get home tonight and bring the blue "
                                              "folder from the kitchen table and the letters from the post office");
    const fs::path home = folder / "home";
    FullDisk disk(home / "audio", FullDisk::noRoomForData, 3 * 4096);  // a second or two of the words
    if (!disk.ready()) GTEST_SKIP() << disk.whyNot();
    const std::set<fs::path> before(fs::directory_iterator(disk.path()), fs::directory_iterator());
    PasteTargetClient target;
    ASSERT_TRUE(target.start({}, display, nullptr));
    launch({"--autostart"});
    ASSERT_TRUE(launched()) << errors();

    holdWhilePlaying(wav);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(pumpUntil([&] { return !target.text().empty(); }, 150s)) << log();
    fs::create_directories(LIVE_SHOTS_DIR);
    live::grabScreen(QRect(0, 0, 1280, 800)).save(QString::fromStdString(fs::path(LIVE_SHOTS_DIR).string()) +
                                                  "/dictation-disk-filled.png");
    const std::string pasted = target.text();
    EXPECT_NE(pasted.find_first_not_of(' '), std::string::npos);
    EXPECT_EQ(pasted.find("post office"), std::string::npos) << "the words after the disk filled: " << pasted;
    EXPECT_NE(log().find("USB Microphone recording saved in part: "), std::string::npos) << log();
    Sql sql(home / "data.sqlite");
    EXPECT_EQ(sql.value("SELECT status || ': ' || error FROM transcripts"),
              "ok: Couldn't save all of the recording: the disk is full.");
    EXPECT_TRUE(pumpUntil([&] {
        return std::set<fs::path>(fs::directory_iterator(disk.path()), fs::directory_iterator()) == before;
    })) << "the recording goes once transcribed";
}

TEST_F(ProgramMicTest, ReportsTheMicrophoneAndTheSpeechItHeard) {
    launch({"--mictest"});
    ASSERT_TRUE(pumpUntil([&] { return program.canReadLine(); })) << errors();
    EXPECT_EQ(program.readLine().toStdString(), "Recording 4 seconds. Say something.\n");
    rig->playSpeech("usb_sink");
    ASSERT_TRUE(pumpUntil([&] { return program.state() == QProcess::NotRunning; }));
    EXPECT_EQ(program.exitCode(), 0) << errors();
    const std::string report = program.readAllStandardOutput().toStdString();
    double seconds = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "mic used: USB Microphone, speech heard: %lf s", &seconds), 1) << report;
    EXPECT_GT(seconds, 0.5) << report;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        EXPECT_EQ(entry.path().filename().string().rfind("tavro-mictest-", 0), std::string::npos)
            << "the recording's folder outlived the test";
}

// The temporary folder on a full disk: the recording could not be saved, and the test says so and why and
// fails, where it used to report "speech heard: 0.0 s" as a success.
TEST_F(ProgramMicTest, AFullDiskIsAnErrorNotSilence) {
    FullDisk disk(folder / "tmp", FullDisk::noRoomForData);
    if (!disk.ready()) GTEST_SKIP() << disk.whyNot();
    const std::set<fs::path> before(fs::directory_iterator(disk.path()), fs::directory_iterator());
    tmpdir = disk.path();
    launch({"--mictest"});
    ASSERT_TRUE(pumpUntil([&] { return program.canReadLine(); }, 10s)) << errors();
    EXPECT_EQ(program.readLine().toStdString(), "Recording 4 seconds. Say something.\n");
    rig->playSpeech("usb_sink");
    ASSERT_TRUE(pumpUntil([&] { return program.state() == QProcess::NotRunning; }, 15s));
    EXPECT_EQ(program.exitCode(), 1);
    const std::string stderrText = errors();
    EXPECT_NE(stderrText.find("Couldn't save the recording: the disk is full.\n"), std::string::npos) << stderrText;
    EXPECT_EQ(program.readAllStandardOutput().toStdString(), "") << "no report of speech";
    EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(disk.path()), fs::directory_iterator()), before)
        << "the recording's folder outlived the test";
}

// The temporary folder on a disk that fills during the test: the report is of what was kept, and the test
// says that not all of the recording could be saved, where it used to fail as if nothing was recorded. The
// built-in microphone's backup take beside the USB one takes none of the room; its file used to take a page
// of it, and the USB take then often kept nothing.
TEST_F(ProgramMicTest, ADiskThatFillsReportsWhatWasKeptAndWhy) {
    FullDisk disk(folder / "tmp", FullDisk::noRoomForData, 2 * 4096);
    if (!disk.ready()) GTEST_SKIP() << disk.whyNot();
    const std::set<fs::path> before(fs::directory_iterator(disk.path()), fs::directory_iterator());
    tmpdir = disk.path();
    launch({"--mictest"});
    ASSERT_TRUE(pumpUntil([&] { return program.canReadLine(); }, 60s)) << errors();
    EXPECT_EQ(program.readLine().toStdString(), "Recording 4 seconds. Say something.\n");
    // Twice: more than the room holds.
    rig->playSpeech("usb_sink");
    rig->playSpeech("usb_sink");
    ASSERT_TRUE(pumpUntil([&] { return program.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(program.exitCode(), 0) << errors();
    const std::string stderrText = errors();
    EXPECT_NE(stderrText.find("Couldn't save all of the recording: the disk is full.\n"), std::string::npos)
        << stderrText;
    const std::string report = program.readAllStandardOutput().toStdString();
    double seconds = 0;
    // How much of the speech is in the part kept depends on when it began; the report is of that part.
    EXPECT_EQ(std::sscanf(report.c_str(), "mic used: USB Microphone, speech heard: %lf s", &seconds), 1) << report;
    EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(disk.path()), fs::directory_iterator()), before)
        << "the recording's folder outlived the test";
}
