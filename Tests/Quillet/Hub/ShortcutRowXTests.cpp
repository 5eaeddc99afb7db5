// The shortcut recorder on a private X server with the real shortcut listener: keys typed through
// XTest reach the row through the listener's view of the keyboard, and a chord another X client has
// grabbed is refused.
#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include "Quillet/Hotkey/Hotkey.h"
#include "Quillet/Hub/ShortcutRow.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Theme/Theme.h"
#include "RowsFixture.h"
#include "Support/XvfbTest.h"

using S = Shortcut;
namespace kc = testx::kc;

void PrintTo(const Shortcut& s, std::ostream* os) { *os << s.toJsonText(); }

namespace {

constexpr uint8_t keyC = 54;

// The controller's part in recording a shortcut, forwarded to a real listener.
class ListenerDictation : public DictationFacade {
public:
    explicit ListenerDictation(Hotkey& hotkey) : hotkey_(hotkey) {}
    PillPhase phase() const override { return PillPhase::idle(); }
    void show(ToastKind, const std::string&, std::optional<std::string>) override {}
    void retry(const Transcript&) override {}
    void setHotkeyPaused(bool paused) override { hotkey_.setPaused(paused); }
    bool tapKeys(std::function<void(const keys::KeyInput&)> tap) override { return hotkey_.setKeyTap(std::move(tap)); }
    bool shortcutTaken(const Shortcut& s) override { return !hotkey_.canGrab(s); }

private:
    Hotkey& hotkey_;
};

class ShortcutRowX : public testx::XvfbTest<rows::RowsTest> {
protected:
    void SetUp() override {
        XvfbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        hotkey = std::make_unique<Hotkey>(&prefs);
        hotkey->handler = [this](Hotkey::Event e) { events.push_back(e); };
        hotkey->log = [](const std::string&) {};
        ASSERT_TRUE(hotkey->start());
        ASSERT_TRUE(hotkey->backend().sync());
        services.dictation = std::make_shared<ListenerDictation>(*hotkey);
        window = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(window.get());
        row = new ShortcutRow(services, ShortcutRow::Slot::ptt, "Hold to dictate", "Hold, speak, let go.");
        column->addWidget(row);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override {
        window.reset();
        hotkey.reset();
    }

    // Starts recording and types `keys` as one chord; true once the row has stopped.
    bool record(std::initializer_list<uint8_t> keys) {
        row->capsButton()->click();
        EXPECT_TRUE(hotkey->paused());
        client->chord(keys);
        client->sync();
        return QTest::qWaitFor([&] { return !row->listening(); }, 3000);
    }

    std::unique_ptr<Hotkey> hotkey;
    std::vector<Hotkey::Event> events;
    std::unique_ptr<QWidget> window;
    ShortcutRow* row = nullptr;
};

TEST_F(ShortcutRowX, AValidChordIsSavedAndTheListenerResumes) {
    ASSERT_TRUE(record({kc::controlL, kc::altL, 40 /* d */}));
    EXPECT_EQ(prefs.ptt(), S(S::ctrl | S::opt, 2, "D"));
    EXPECT_FALSE(row->error());
    EXPECT_FALSE(hotkey->paused());
    EXPECT_TRUE(events.empty());  // nothing reached the controller while recording

    // Now the new shortcut works.
    ASSERT_TRUE(hotkey->backend().sync());
    client->chord({kc::controlL, kc::altL, 40});
    client->sync();
    EXPECT_TRUE(QTest::qWaitFor([&] { return events.size() >= 2; }, 3000));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], Hotkey::Event::pttDown);
}

TEST_F(ShortcutRowX, TheDictationKeyWhileRecordingStartsNoDictation) {
    ASSERT_TRUE(record({kc::controlR}));
    EXPECT_EQ(prefs.ptt(), S(S::fn));
    EXPECT_TRUE(events.empty());
}

TEST_F(ShortcutRowX, AReservedChordIsRefusedWithItsReason) {
    ASSERT_TRUE(record({kc::controlL, keyC}));
    ASSERT_TRUE(row->error());
    EXPECT_EQ(*row->error(), "Your desktop already uses that one.");
    EXPECT_EQ(prefs.ptt(), S(S::fn));
}

TEST_F(ShortcutRowX, AChordAnotherProgramHoldsIsRefusedLikeAReservedOne) {
    // Ctrl+Alt+D held by the other client: our window never sees the D, the listener does.
    ASSERT_TRUE(client->grabKey(40, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
    client->sync();
    ASSERT_TRUE(record({kc::controlL, kc::altL, 40}));
    ASSERT_TRUE(row->error());
    EXPECT_EQ(*row->error(), "Your desktop already uses that one.");
    EXPECT_EQ(prefs.ptt(), S(S::fn));
    EXPECT_FALSE(hotkey->paused());
}

TEST_F(ShortcutRowX, EscapeAloneCancels) {
    ASSERT_TRUE(record({kc::escape}));
    EXPECT_EQ(prefs.ptt(), S(S::fn));
    EXPECT_FALSE(row->error());
    EXPECT_FALSE(hotkey->paused());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string display = testx::fixtureDisplay();
    if (display.empty()) return RUN_ALL_TESTS();  // every test skips
    qputenv("DISPLAY", QByteArray::fromStdString(display));
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QApplication app(argc, argv);
    Theme::install(app);
    return RUN_ALL_TESTS();
}
