#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Recorder/Recorder.h"
#include "Quillet/Store/Scratch.h"
#include "QuilletCore/TextRules/VoiceCheck.h"
#include "Support/DecodedSeconds.h"
#include "Support/EventLoop.h"
#include "Support/FullDisk.h"
#include "Support/PulseRig.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void ensureApp() {
    static int argc = 1;
    static char name[] = "QuilletRecorderTests";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    (void)app;
}

// Runs the event loop (the level timer) for a while.
void pump(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs `job` on a thread of its own while the event loop runs; returns the highest meter value shown
// meanwhile.
double whilePumping(Recorder& recorder, const std::function<void()>& job) {
    double highest = 0;
    QMetaObject::Connection watch = QObject::connect(&recorder, &Recorder::levelsChanged, [&] {
        highest = std::max(highest, recorder.levels().back());
    });
    std::atomic<bool> done{false};
    std::thread worker([&] {
        job();
        done = true;
    });
    while (!done) pump(20ms);
    worker.join();
    // What was played reaches the meter late on a busy machine: its tail too, before the next sound.
    pumpUntil([&] { return !recorder.levels().empty() && recorder.levels().back() < 0.05; });
    QObject::disconnect(watch);
    return highest;
}

Recorder::Stopped finish(Recorder& recorder) {
    auto stopped = recorder.stop();
    if (stopped.wait_for(10s) != std::future_status::ready) throw std::runtime_error("stop did not finish");
    return stopped.get();
}

bool hasBackupOrPart(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.find("backup") != std::string::npos) return true;
    }
    return false;
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApp();
        rig = &PulseRig::get();
    }
    const PulseRig* rig = nullptr;
    ScratchFolder dir;
    fs::path primary() const { return dir / "A1B2.m4a"; }
    fs::path backup() const { return dir / "A1B2.backup.m4a"; }
};

}  // namespace

TEST_F(RecorderTest, ListsTheMicrophonesTheUserCanChoose) {
    std::vector<Recorder::Device> expected{{"usb_mic", "USB Microphone", false},
                                           {"int_mic", "Built-in Microphone", true}};
    EXPECT_EQ(Recorder::devices(), expected);
}

// An id that matches no microphone records from the default one (the USB microphone here), with a backup
// take beside it; the chosen microphone heard the speech, so its take is kept and the backup deleted.
TEST_F(RecorderTest, SpokenWordsIntoTheChosenMicrophoneKeepItsTake) {
    Recorder recorder;
    recorder.start(primary(), "unplugged_mic");
    ASSERT_TRUE(recorder.startedAt().has_value());
    EXPECT_GT(whilePumping(recorder, [&] { rig->playSpeech("usb_sink"); }), 0.3);
    pump(200ms);
    EXPECT_EQ(recorder.levels().size(), std::size_t(Recorder::levelCount));
    EXPECT_GT(recorder.peak(), 0.3);
    Recorder::Stopped stopped = finish(recorder);
    EXPECT_FALSE(recorder.startedAt().has_value());
    ASSERT_EQ(stopped.url, primary());
    EXPECT_FALSE(stopped.cutShort);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_GT(stopped.duration, 1.9);  // the phrase lasts 1.8 s
    EXPECT_NEAR(decodedSeconds(primary()), stopped.duration, 0.3);
    double speech = Recorder::speechSeconds(primary());
    EXPECT_GT(speech, 0.6);
    EXPECT_LT(speech, 1.9);
    EXPECT_EQ(recorder.lastDevice(), "USB Microphone");
    // After the stop the meter keeps its values and its length.
    EXPECT_EQ(recorder.levels().size(), std::size_t(Recorder::levelCount));
}

TEST_F(RecorderTest, ChosenMicrophoneThatHeardNothingGivesWayToTheBuiltInTake) {
    Recorder recorder;
    recorder.start(primary(), "usb_mic");
    whilePumping(recorder, [&] { rig->playSpeech("int_sink"); });
    pump(200ms);
    Recorder::Stopped stopped = finish(recorder);
    ASSERT_EQ(stopped.url, backup());
    EXPECT_FALSE(fs::exists(primary()));
    EXPECT_GT(Recorder::speechSeconds(backup()), 0.6);
    EXPECT_EQ(recorder.lastDevice(), "Built-in Microphone");
    std::string log = readFile(debugLogPath());
    EXPECT_NE(log.find(" USB Microphone sent no sound; used Built-in Microphone\n"), std::string::npos) << log;
}

// The backup microphone heard sound while the meter ran; then the chosen one heard the speech while the
// main thread was busy and read no level: its take is still the one kept, where the backup's used to be.
TEST_F(RecorderTest, ChosenMicrophoneHeardWhileTheMainThreadWasBusyKeepsItsTake) {
    Recorder recorder;
    recorder.start(primary(), "usb_mic");
    EXPECT_GT(whilePumping(recorder, [&] { rig->playSpeech("int_sink"); }), 0.3) << "the backup was heard";
    rig->playSpeech("usb_sink");  // no event loop meanwhile
    Recorder::Stopped stopped = finish(recorder);
    ASSERT_EQ(stopped.url, primary());
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(recorder.lastDevice(), "USB Microphone");
}

TEST_F(RecorderTest, SilenceOnBothKeepsTheChosenTake) {
    Recorder recorder;
    recorder.start(primary(), "");
    pump(700ms);
    EXPECT_EQ(recorder.peak(), 0.0);
    // The controller's way: the result comes back on the main thread.
    std::optional<IRecorder::Stopped> got;
    std::thread::id ranOn;
    QObject context;
    recorder.stop(&context, [&](IRecorder::Stopped result) {
        got = result;
        ranOn = std::this_thread::get_id();
    });
    EXPECT_FALSE(recorder.startedAt().has_value());
    for (int i = 0; i < 500 && !got; ++i) pump(10ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    Recorder::Stopped stopped = *got;
    ASSERT_EQ(stopped.url, primary());
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(Recorder::speechSeconds(primary()), 0.0);
    EXPECT_NEAR(decodedSeconds(primary()), stopped.duration, 0.3);
    EXPECT_EQ(recorder.lastDevice(), "USB Microphone");
}

TEST_F(RecorderTest, BuiltInMicrophoneRecordsAlone) {
    Recorder recorder;
    recorder.start(primary(), "int_mic");
    pump(400ms);
    EXPECT_FALSE(hasBackupOrPart(dir.path()));
    Recorder::Stopped stopped = finish(recorder);
    EXPECT_EQ(stopped.url, primary());
    EXPECT_EQ(recorder.lastDevice(), "Built-in Microphone");
}

// The meter shows the chosen microphone, and the backup one only while the chosen one has heard nothing.
TEST_F(RecorderTest, MeterFollowsTheChosenMicrophone) {
    std::string tone = rig->dir + "/tone.wav";  // RMS -25 dBFS: half the meter
    PulseRig::run("test -f " + tone + " || sox -n -r 16000 -c 1 -b 16 " + tone + " synth 0.5 sine 440 gain -21.99");
    auto play = [&](const std::string& sink) {
        return [&, sink] { PulseRig::run("paplay --latency-msec=20 -d " + sink + " " + tone); };
    };
    Recorder recorder;
    recorder.start(primary(), "usb_mic");
    EXPECT_NEAR(whilePumping(recorder, play("int_sink")), 0.5, 0.06) << "backup while the chosen one is silent";
    EXPECT_NEAR(whilePumping(recorder, play("usb_sink")), 0.5, 0.06) << "chosen microphone";
    EXPECT_LT(whilePumping(recorder, play("int_sink")), 0.05) << "backup once the chosen one has heard sound";
    EXPECT_NEAR(recorder.peak(), 0.5, 0.06);
    EXPECT_EQ(finish(recorder).url, primary());
}

TEST_F(RecorderTest, StartWhileRecordingAndStopWhileIdleChangeNothing) {
    Recorder recorder;
    Recorder::Stopped idle = finish(recorder);
    EXPECT_FALSE(idle.url.has_value());
    EXPECT_EQ(idle.duration, 0.0);
    bool ran = false;
    auto* gone = new QObject;
    recorder.stop(gone, [&](IRecorder::Stopped) { ran = true; });
    delete gone;
    pump(100ms);
    EXPECT_FALSE(ran) << "a continuation whose context is gone";

    recorder.start(primary(), "int_mic");
    auto started = recorder.startedAt();
    EXPECT_NO_THROW(recorder.start(dir / "other.m4a", "usb_mic"));
    EXPECT_EQ(recorder.startedAt(), started);
    pump(300ms);
    EXPECT_EQ(finish(recorder).url, primary());
    EXPECT_FALSE(fs::exists(dir / "other.m4a"));
    Recorder::Stopped again = finish(recorder);
    EXPECT_FALSE(again.url.has_value());
    EXPECT_TRUE(fs::exists(primary())) << "a second stop leaves the first one's file alone";
}

// A start right after a cancel records; the cancelled recording leaves no file behind, even when the
// new recording goes to the same name.
TEST_F(RecorderTest, StartRightAfterCancelRecords) {
    Recorder recorder;
    fs::path first = dir / "first.m4a";
    recorder.start(first, "usb_mic");
    pump(300ms);
    recorder.cancel();
    recorder.start(primary(), "usb_mic");
    EXPECT_TRUE(recorder.startedAt().has_value());
    pump(300ms);
    recorder.cancel();
    recorder.start(primary(), "usb_mic");  // the same name, as the microphone test does
    pump(500ms);
    Recorder::Stopped stopped = finish(recorder);
    ASSERT_EQ(stopped.url, primary());
    EXPECT_NEAR(decodedSeconds(primary()), stopped.duration, 0.3);
    EXPECT_TRUE(pumpUntil([&] { return !fs::exists(first); }));
    EXPECT_FALSE(hasBackupOrPart(dir.path()));
}

// A microphone unplugged mid-recording: what it recorded until then is kept, and the stop returns.
TEST_F(RecorderTest, MicrophoneThatVanishesKeepsWhatItRecorded) {
    std::string module = PulseRig::loadMicrophone("desk_mic", "usb_sink", "usb");
    Recorder recorder;
    std::vector<std::string> lost;
    recorder.microphoneLost = [&](const std::string& device) { lost.push_back(device); };
    recorder.start(primary(), "desk_mic");
    // Played to the end, even after the unplugging, so no sound is left over for the next test.
    std::thread speaker([&] { rig->playSpeech("usb_sink"); });
    for (int i = 0; i < 100 && recorder.peak() < 0.3; ++i) pump(20ms);  // the speech has begun
    pump(700ms);
    auto seconds = [&] { return std::chrono::duration<double>(Recorder::Clock::now() - *recorder.startedAt()).count(); };
    double unplugging = seconds();
    PulseRig::unloadModule(module);
    double unplugged = seconds();
    pump(300ms);
    EXPECT_EQ(lost, std::vector<std::string>{"desk_mic"}) << "told once, on the main thread";
    Recorder::Stopped stopped = finish(recorder);
    speaker.join();
    ASSERT_EQ(stopped.url, primary());
    EXPECT_TRUE(stopped.cutShort);
    double kept = decodedSeconds(primary());
    EXPECT_GT(kept, unplugging - 0.3);
    EXPECT_LT(kept, unplugged + 0.15);
    EXPECT_GT(Recorder::speechSeconds(primary()), 0.1);
    EXPECT_EQ(recorder.lastDevice(), "desk_mic");
}

// Words spoken while the disk is full: with no room for the take's file, or none for what it holds. The
// stop says why nothing could be kept, in the sentence the user reads, where it used to give no file as if
// nothing had been heard; and no part of either take's file is left.
TEST_F(RecorderTest, AFullDiskGivesNoFileAndSaysWhy) {
    for (FullDisk::Kind kind : {FullDisk::noRoomForFiles, FullDisk::noRoomForData}) {
        SCOPED_TRACE(kind == FullDisk::noRoomForFiles ? "no room for the file" : "no room for its contents");
        ScratchFolder folder;
        FullDisk disk(folder / "disk", kind);
        if (!disk.ready()) GTEST_SKIP() << disk.whyNot();
        const std::set<fs::path> before(fs::directory_iterator(disk.path()), fs::directory_iterator());
        fs::remove(debugLogPath());
        Recorder recorder;
        recorder.start(disk.path() / "A1B2.m4a", "usb_mic");
        EXPECT_GT(whilePumping(recorder, [&] { rig->playSpeech("usb_sink"); }), 0.3) << "the speech was heard";
        Recorder::Stopped stopped = finish(recorder);
        EXPECT_EQ(stopped.url, std::nullopt);
        EXPECT_EQ(stopped.error, "Couldn't save the recording: the disk is full.");
        EXPECT_GT(stopped.duration, 1.5);
        EXPECT_EQ(recorder.lastDevice(), "USB Microphone");
        EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(disk.path()), fs::directory_iterator()), before);
        const std::string log = readFile(debugLogPath());
        EXPECT_NE(log.find(" USB Microphone recording not saved: "), std::string::npos) << log;
        EXPECT_NE(log.find("No space left on device\n"), std::string::npos) << log;
    }
}

// Words spoken onto a disk with room for a second or two of them: the take keeps what came before the disk
// filled, a whole file of the first words that the voice check hears as speech, and the stop says that
// not all of it could be saved. A USB microphone has the built-in one's backup take beside it, which
// takes none of that room: its file used to take a page of it, and the chosen take then kept nothing.
TEST_F(RecorderTest, ADiskThatFillsKeepsTheTakeUntilThenAndSaysWhy) {
    struct Case {
        const char* mic;
        const char* sink;
        const char* name;
    };
    for (const Case& c : {Case{"int_mic", "int_sink", "Built-in Microphone"},
                          Case{"usb_mic", "usb_sink", "USB Microphone"}}) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        FullDisk disk(folder / "disk", FullDisk::noRoomForData, 2 * 4096);
        if (!disk.ready()) GTEST_SKIP() << disk.whyNot();
        const std::set<fs::path> before(fs::directory_iterator(disk.path()), fs::directory_iterator());
        fs::remove(debugLogPath());
        Recorder recorder;
        const fs::path take = disk.path() / "A1B2.m4a";
        recorder.start(take, c.mic);
        // Twice: some 14 KB of sound, the first half second of it 4 KB (the encoder's start is generous).
        EXPECT_GT(whilePumping(recorder,
                               [&] {
                                   rig->playSpeech(c.sink);
                                   rig->playSpeech(c.sink);
                               }),
                  0.3)
            << "the speech was heard";
        Recorder::Stopped stopped = finish(recorder);
        ASSERT_EQ(stopped.url, take);
        EXPECT_EQ(stopped.error, "Couldn't save all of the recording: the disk is full.");
        const double kept = decodedSeconds(take);
        EXPECT_GT(kept, 0.3);
        EXPECT_LT(kept, stopped.duration - 0.3);
        EXPECT_GT(Recorder::speechSeconds(take), VoiceCheck::minimumSeconds);
        const std::string log = readFile(debugLogPath());
        EXPECT_NE(log.find(std::string(" ") + c.name + " recording saved in part: "), std::string::npos) << log;
        fs::remove(take);
        EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(disk.path()), fs::directory_iterator()), before)
            << "only the take is left";
    }
}

TEST_F(RecorderTest, NoSoundServerOrNoMicrophoneIsNoMicrophoneFound) {
    // A server with no inputs at all: its own private daemon.
    ScratchFolder empty;
    std::string socket = (empty / "native").string();
    std::string pid = PulseRig::run("HOME=" + empty.path().string() + " XDG_RUNTIME_DIR=" + empty.path().string() +
                                    " setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no "
                                    "--disable-shm=yes -L 'module-native-protocol-unix auth-anonymous=1 socket=" +
                                    socket + "' </dev/null >/dev/null 2>&1 & echo $!");
    struct Kill {
        std::string pid;
        ~Kill() { std::system(("kill " + pid + " 2>/dev/null").c_str()); }
    } kill{pid.substr(0, pid.find('\n'))};
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(socket); })) << "the sound server did not start";
    std::this_thread::sleep_for(100ms);

    for (const std::string& server : {"unix:" + (dir / "nobody-home").string(), "unix:" + socket}) {
        SCOPED_TRACE(server);
        Recorder recorder(std::make_shared<audio::PulseClient>(server));
        try {
            recorder.start(primary(), "usb_mic");
            FAIL() << "started without a microphone";
        } catch (const RecorderError& e) {
            EXPECT_STREQ(e.what(), "No microphone found.");
        }
        EXPECT_FALSE(recorder.startedAt().has_value());
        EXPECT_FALSE(finish(recorder).url.has_value());
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}
