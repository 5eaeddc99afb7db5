// The paste chord through the desktop portal's remote-desktop keyboard, against a stand-in portal on a
// private session bus: the grant asked for, refused, kept in the keyring and renewed at the next launch.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <QDBusConnection>
#include <QGuiApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include "Platform/Wayland/PortalKeyboard.h"
#include "PrivateSessionBus.h"
#include "Quillet/Paster/WaylandPaster.h"
#include "Quillet/Prefs/MemorySecretBackend.h"
#include "RemoteDesktopPortal.h"
#include "Support/EventLoop.h"

using namespace std::chrono_literals;
using Grant = wl::PortalKeyboard::Grant;
using Keys = std::vector<std::pair<int, uint>>;

namespace {

class PasterPortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        eventLoopApplication<QGuiApplication>("PasterPortalTests");
        ASSERT_TRUE(bus.ok()) << bus.problem();
    }

    // A connection of its own for each launch of the program.
    QDBusConnection launch() {
        const QString name = QStringLiteral("launch%1").arg(++launches);
        auto connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), name);
        names.push_back(name);
        return connection;
    }

    void TearDown() override {
        for (const QString& name : names) QDBusConnection::disconnectFromBus(name);
    }

    testbus::PrivateSessionBus bus;
    int launches = 0;
    std::vector<QString> names;
};

TEST_F(PasterPortalTest, AGrantedKeyboardTypesTheChordAsKeyCodes) {
    testbus::RemoteDesktopPortal portal;
    ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
    wl::PortalKeyboard keyboard(launch(), {});
    ASSERT_TRUE(pumpUntil([&] { return keyboard.offered(); }));
    EXPECT_FALSE(keyboard.sendPasteKeys(platform::PasteKeys::ctrlV)) << "nothing is sent before the grant";
    ASSERT_EQ(keyboard.askAndWait(testwait::kHangBound), Grant::granted);

    const auto asked = portal.record().selections;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].types, 1u) << "the keyboard alone";
    EXPECT_EQ(asked[0].persistMode, 2u) << "a grant the desktop keeps until the user revokes it";

    // The keys where the user's layout has them: Dvorak's "v" at the US "."'s place, Control where Caps Lock was.
    const wl::PasteKeyCodes us, moved{.control = 58, .shift = 54, .v = 52, .insert = 104};
    const struct {
        platform::PasteKeys keys;
        wl::PasteKeyCodes layout;
        Keys codes;
    } cases[] = {
        {platform::PasteKeys::ctrlV, us, {{29, 1}, {47, 1}, {47, 0}, {29, 0}}},
        {platform::PasteKeys::ctrlShiftV, us, {{29, 1}, {42, 1}, {47, 1}, {47, 0}, {42, 0}, {29, 0}}},
        {platform::PasteKeys::shiftInsert, us, {{42, 1}, {110, 1}, {110, 0}, {42, 0}}},
        {platform::PasteKeys::ctrlV, moved, {{58, 1}, {52, 1}, {52, 0}, {58, 0}}},
        {platform::PasteKeys::ctrlShiftV, moved, {{58, 1}, {54, 1}, {52, 1}, {52, 0}, {54, 0}, {58, 0}}},
        {platform::PasteKeys::shiftInsert, moved, {{54, 1}, {104, 1}, {104, 0}, {54, 0}}},
    };
    // Some desktops lose a new session's first key events: its first chord starts with a Shift tap, which
    // types nothing.
    ASSERT_TRUE(keyboard.sendPasteKeys(platform::PasteKeys::ctrlV, us));
    EXPECT_EQ(portal.record().keys, (Keys{{42, 1}, {42, 0}, {29, 1}, {47, 1}, {47, 0}, {29, 0}}));
    size_t seen = portal.record().keys.size();
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.keys));
        ASSERT_TRUE(keyboard.sendPasteKeys(c.keys, c.layout));
        const Keys all = portal.record().keys;
        ASSERT_EQ(all.size(), seen + c.codes.size());
        EXPECT_EQ(Keys(all.begin() + long(seen), all.end()), c.codes);
        seen = all.size();
    }
}

// Each stroke of the chord goes only once the portal has answered the one before, and no key is left down:
// not when a stroke is refused, not when the session closes halfway (what it left down is let go through the
// next session, before that one's chord).
TEST_F(PasterPortalTest, EachStrokeWaitsForTheOneBeforeAndNoKeyIsLeftDown) {
    using Answers = testbus::RemoteDesktopPortal::KeyAnswers;
    struct Case {
        const char* name;
        Answers answers;
        bool sent;
        Keys accepted;  // every key event the portal took, in order
    };
    // A new session's Ctrl+V: events 1 and 2 the Shift tap, 3 Ctrl, 4 and 5 V, 6 Ctrl let go.
    const Keys whole = {{42, 1}, {42, 0}, {29, 1}, {47, 1}, {47, 0}, {29, 0}};
    const Case cases[] = {
        {"each answered late", Answers{.delayMs = 30}, true, whole},
        // What was pressed is let go: V, then Ctrl.
        {"V's release refused", Answers{.refuse = 5}, false, whole},
        {"Ctrl refused", Answers{.refuse = 3}, false, {{42, 1}, {42, 0}}},
        {"the session closed at V", Answers{.closeAt = 4}, false, {{42, 1}, {42, 0}, {29, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testbus::RemoteDesktopPortal portal;
        ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
        wl::PortalKeyboard keyboard(launch(), {});
        ASSERT_EQ(keyboard.askAndWait(testwait::kHangBound), Grant::granted);
        portal.answerKeys(c.answers);
        EXPECT_EQ(keyboard.sendPasteKeys(platform::PasteKeys::ctrlV), c.sent);
        EXPECT_EQ(portal.record().keys, c.accepted);
        EXPECT_EQ(portal.overlapping(), 0) << "no stroke before the answer to the one before";
        if (c.answers.closeAt) {
            EXPECT_EQ(portal.held(), std::vector<int>{29}) << "the closed session could not let go of Ctrl";
            // The next paste asks for a new session; Ctrl is let go through it before anything else.
            ASSERT_TRUE(pumpUntil([&] { return keyboard.grant() == Grant::none; }));
            ASSERT_EQ(keyboard.askAndWait(testwait::kHangBound), Grant::granted);
            EXPECT_TRUE(keyboard.sendPasteKeys(platform::PasteKeys::ctrlV));
            const Keys all = portal.record().keys;
            const Keys after(all.begin() + long(c.accepted.size()), all.end());
            Keys expected = {{29, 0}};
            expected.insert(expected.end(), whole.begin(), whole.end());
            EXPECT_EQ(after, expected);
        }
        EXPECT_TRUE(portal.held().empty()) << "no key left down";
    }
}

TEST_F(PasterPortalTest, ARefusedGrantTypesNothing) {
    testbus::RemoteDesktopPortal portal(false);
    ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
    MemorySecretBackend secrets;
    Keychain::Client keychain(std::shared_ptr<SecretBackend>(&secrets, [](SecretBackend*) {}));
    wl::PortalKeyboard keyboard(launch(), WaylandPaster::keyringTokens(keychain));
    EXPECT_EQ(keyboard.askAndWait(testwait::kHangBound), Grant::refused);
    EXPECT_FALSE(keyboard.sendPasteKeys(platform::PasteKeys::ctrlV));
    EXPECT_TRUE(portal.record().keys.empty());
    EXPECT_FALSE(secrets.item(Keychain::service, "keyboard-grant")) << "no grant, nothing to keep";
}

TEST_F(PasterPortalTest, TheGrantIsKeptInTheKeyringAndRenewedWithoutAskingAtTheNextLaunch) {
    testbus::RemoteDesktopPortal portal;
    ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
    MemorySecretBackend secrets;
    auto shared = std::shared_ptr<SecretBackend>(&secrets, [](SecretBackend*) {});
    {
        Keychain::Client keychain(shared);
        wl::PortalKeyboard first(launch(), WaylandPaster::keyringTokens(keychain));
        ASSERT_EQ(first.askAndWait(testwait::kHangBound), Grant::granted);
        // The keyring is written on a worker.
        ASSERT_TRUE(pumpUntil([&] {
            return secrets.item(Keychain::service, "keyboard-grant") == portal.record().lastToken.toStdString();
        }));
    }
    auto record = portal.record();
    EXPECT_EQ(record.dialogs, 1);
    EXPECT_EQ(secrets.item(Keychain::service, "keyboard-grant"), record.lastToken.toStdString());

    Keychain::Client keychain(shared);  // a new launch reads the keyring afresh
    wl::PortalKeyboard second(launch(), WaylandPaster::keyringTokens(keychain));
    ASSERT_EQ(second.askAndWait(testwait::kHangBound), Grant::granted);
    const auto renewed = portal.record();
    ASSERT_EQ(renewed.selections.size(), 2u);
    EXPECT_EQ(renewed.selections[1].restoreToken, record.lastToken) << "the kept token is offered";
    EXPECT_EQ(renewed.dialogs, 1) << "the desktop did not ask again";
    EXPECT_TRUE(pumpUntil([&] {
        return secrets.item(Keychain::service, "keyboard-grant") == renewed.lastToken.toStdString();
    })) << "a token serves once: the new one replaces it";
    EXPECT_NE(renewed.lastToken, record.lastToken);
    EXPECT_TRUE(second.sendPasteKeys(platform::PasteKeys::ctrlV));
}

// A keyring that answers only when the test lets it (an unlock prompt nobody sees).
class HeldSecrets final : public SecretBackend {
public:
    std::optional<std::string> lookup(const std::string& service, const std::string& account) override {
        wait(true);
        return inner.lookup(service, account);
    }
    bool store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& value) override {
        wait(false);
        return inner.store(service, account, label, value);
    }
    bool clear(const std::string& service, const std::string& account) override {
        wait(false);
        return inner.clear(service, account);
    }
    void hold(bool lookups, bool stores) {
        std::lock_guard lock(mutex_);
        holdLookups_ = lookups;
        holdStores_ = stores;
    }
    void release() {
        std::lock_guard lock(mutex_);
        holdLookups_ = holdStores_ = false;
        changed_.notify_all();
    }
    bool waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }
    MemorySecretBackend inner;

private:
    void wait(bool lookup) {
        std::unique_lock lock(mutex_);
        const bool& held = lookup ? holdLookups_ : holdStores_;
        if (!held) return;
        ++waiting_;
        changed_.wait(lock, [&] { return !held; });
        --waiting_;
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool holdLookups_ = false, holdStores_ = false;
    int waiting_ = 0;
};

// The keyring is read and written off the main thread: one that does not answer holds up only what needs
// its answer. The program goes on meanwhile; a grant waits for the kept token, never for its saving.
TEST_F(PasterPortalTest, AKeyringThatDoesNotAnswerHoldsUpOnlyWhatNeedsIt) {
    struct Case {
        const char* name;
        bool holdRead, holdWrite;
    };
    const Case cases[] = {{"the kept token is read late", true, false}, {"the new token is written late", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testbus::RemoteDesktopPortal portal;
        ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
        HeldSecrets secrets;
        Keychain::Client keychain(std::shared_ptr<SecretBackend>(&secrets, [](SecretBackend*) {}));
        wl::PortalKeyboard keyboard(launch(), WaylandPaster::keyringTokens(keychain));
        secrets.hold(c.holdRead, false);
        keyboard.ask();
        if (c.holdRead) {
            bool ticked = false;
            QTimer::singleShot(0, [&] { ticked = true; });
            ASSERT_TRUE(pumpUntil([&] { return ticked && secrets.waiting(); })) << "the main thread runs meanwhile";
            EXPECT_EQ(keyboard.grant(), Grant::asking) << "the session waits for the kept token";
            secrets.release();
        } else {
            secrets.hold(false, true);
        }
        ASSERT_TRUE(pumpUntil([&] { return keyboard.grant() == Grant::granted; }));
        if (c.holdWrite) {
            ASSERT_TRUE(pumpUntil([&] { return secrets.waiting(); }));
            secrets.release();
        }
        ASSERT_TRUE(pumpUntil([&] {
            return secrets.inner.item(Keychain::service, "keyboard-grant") == portal.record().lastToken.toStdString();
        }));
    }
}

TEST_F(PasterPortalTest, WithoutThePortalOrItsKeyboardNothingIsOffered) {
    {
        wl::PortalKeyboard keyboard(launch(), {});
        EXPECT_FALSE(keyboard.offered());
        keyboard.ask();
        EXPECT_TRUE(pumpUntil([&] { return keyboard.grant() == Grant::unavailable; }));
        EXPECT_FALSE(keyboard.offered());
    }
    testbus::RemoteDesktopPortal pointerOnly(true, 2);
    ASSERT_TRUE(pointerOnly.start(QString::fromStdString(bus.address())));
    wl::PortalKeyboard keyboard(launch(), {});
    EXPECT_EQ(keyboard.askAndWait(testwait::kHangBound), Grant::unavailable);
    EXPECT_FALSE(keyboard.offered());
    EXPECT_TRUE(pointerOnly.record().selections.empty()) << "no session is asked for";
}

// Whether the portal offers a keyboard is asked without waiting: a portal slow to answer (its thread
// busy here) holds up no caller, and its answer counts once it comes.
TEST_F(PasterPortalTest, ThePortalsFirstAnswerIsAwaitedByNobody) {
    testbus::RemoteDesktopPortal portal;
    ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
    std::mutex held;
    held.lock();
    bool blocked = false;
    QMetaObject::invokeMethod(&portal, [&] {
        blocked = true;
        held.lock();
        held.unlock();
    }, Qt::QueuedConnection);
    ASSERT_TRUE(pumpUntil([&] { return blocked; }));
    wl::PortalKeyboard keyboard(launch(), {});
    EXPECT_FALSE(keyboard.offered()) << "not yet answered";
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    ASSERT_TRUE(pumpUntil([&] { return ticked; })) << "the main thread runs meanwhile";
    EXPECT_FALSE(keyboard.offered());
    keyboard.ask();
    EXPECT_EQ(keyboard.grant(), Grant::none);
    held.unlock();
    EXPECT_TRUE(pumpUntil([&] { return keyboard.grant() == Grant::granted; })) << "asked for once it answered";
    EXPECT_TRUE(keyboard.offered());
}

// Where the desktop keeps the grant, the session ends once the dictations stop: the next paste starts a
// new one with the kept token, and the user is not asked again.
TEST_F(PasterPortalTest, WhereTheDesktopKeepsTheGrantTheSessionLastsOnlyWhilePasting) {
    testbus::RemoteDesktopPortal portal;
    ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
    std::optional<std::string> kept;
    wl::PortalKeyboard::TokenStore tokens{[&](std::function<void(wl::PortalKeyboard::Token)> then) { then(kept); },
                                          [&](const std::string& token) { kept = token; }};
    wl::PortalKeyboard keyboard(launch(), tokens);
    ASSERT_EQ(keyboard.askAndWait(testwait::kHangBound), Grant::granted);
    EXPECT_EQ(keyboard.keepsGrant(), true);
    ASSERT_TRUE(keyboard.sendPasteKeys(platform::PasteKeys::ctrlV));
    ASSERT_TRUE(pumpUntil([&] { return !keyboard.ready(); }, 20s)) << "the session outlived the pastes";
    EXPECT_EQ(keyboard.grant(), Grant::granted) << "the desktop keeps it";
    EXPECT_FALSE(keyboard.sendPasteKeys(platform::PasteKeys::ctrlV)) << "no session runs";

    ASSERT_EQ(keyboard.askAndWait(testwait::kHangBound), Grant::granted);
    ASSERT_TRUE(keyboard.ready());
    EXPECT_TRUE(keyboard.sendPasteKeys(platform::PasteKeys::ctrlV));
    const auto record = portal.record();
    ASSERT_EQ(record.selections.size(), 2u);
    EXPECT_EQ(record.dialogs, 1) << "the second session started with the kept token, unasked";
    EXPECT_FALSE(record.selections[1].restoreToken.isEmpty());
    EXPECT_TRUE(portal.held().empty());

}

// A desktop that cannot keep a grant (RemoteDesktop version 1, GNOME 43) keeps its session as long as the
// program runs, and says so.
TEST_F(PasterPortalTest, WhereTheDesktopCannotKeepTheGrantTheSessionStays) {
    testbus::RemoteDesktopPortal portal;
    portal.setVersion(1);
    ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
    std::optional<std::string> kept;
    wl::PortalKeyboard keyboard(launch(), {[&](std::function<void(wl::PortalKeyboard::Token)> then) { then(kept); },
                                           [&](const std::string& token) { kept = token; }});
    ASSERT_EQ(keyboard.askAndWait(testwait::kHangBound), Grant::granted);
    EXPECT_EQ(keyboard.keepsGrant(), false);
    EXPECT_EQ(portal.record().selections.at(0).persistMode, 0u);
    EXPECT_TRUE(keyboard.sendPasteKeys(platform::PasteKeys::ctrlV));
    EXPECT_TRUE(keyboard.ready());
}

}  // namespace
