// The paste chord through the desktop portal's remote-desktop keyboard, against a stand-in portal on a
// private session bus: the grant asked for, refused, kept in the keyring and renewed at the next launch.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include "Platform/Wayland/PortalClipboard.h"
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
// Also where the store keeps nothing (a keyring that refuses, a scratch data folder): the next session of the
// same run starts with the token the last one was given, not with the desktop's dialog again.
TEST_F(PasterPortalTest, WhereTheDesktopKeepsTheGrantTheSessionLastsOnlyWhilePasting) {
    for (const bool storeKeeps : {true, false}) {
        SCOPED_TRACE(storeKeeps ? "the store keeps the token" : "the store keeps nothing");
        testbus::RemoteDesktopPortal portal;
        ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
        std::optional<std::string> kept;
        wl::PortalKeyboard::TokenStore tokens{[&](std::function<void(wl::PortalKeyboard::Token)> then) { then(kept); },
                                              [&](const std::string& token) {
                                                  if (storeKeeps) kept = token;
                                              }};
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

// The portal's Clipboard on the keyboard's session, with answers no real desktop gives: each odd one counts as
// no answer, and nothing else goes wrong (the keyboard stays granted; a signal of the wrong types changes
// nothing; a transfer that could not be written, or a read that comes too late, is not a fetch). The sound
// answers first, for the contrast.
TEST_F(PasterPortalTest, TheClipboardsOddAnswersCountAsNone) {
    using Answers = testbus::ClipboardPortal::Answers;
    enum class Odd { none, requestRefused, enabledAsText, ownerChangedAsText, transferAsText, writeRefused, lateRead };
    struct Case {
        const char* name;
        Odd odd;
        Answers answers;
    };
    const std::map<QString, QByteArray> previous = {{"text/plain;charset=utf-8", "before"}};
    const Case cases[] = {
        {"sound", Odd::none, {.content = previous}},
        {"RequestClipboard refused", Odd::requestRefused, {.refuseRequest = true}},
        {"clipboard_enabled as text", Odd::enabledAsText, {}},
        {"an owner change of the wrong types", Odd::ownerChangedAsText, {.content = previous}},
        {"a transfer request of the wrong types", Odd::transferAsText, {}},
        {"SelectionWrite refused", Odd::writeRefused, {.refuseWrite = true}},
        {"SelectionRead written too late", Odd::lateRead, {.readDelayMs = 3000, .content = previous}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testbus::RemoteDesktopPortal portal;
        if (c.odd == Odd::enabledAsText) portal.setClipboardEnabled(QStringLiteral("true"));
        ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
        portal.clipboard().answer(c.answers);
        const QDBusConnection connection = launch();
        wl::PortalKeyboard keyboard(connection, {});
        wl::PortalClipboard clipboard(connection, keyboard);
        keyboard.useClipboard();
        ASSERT_EQ(keyboard.askAndWait(testwait::kHangBound), Grant::granted) << "the keyboard, whatever the clipboard";
        const bool ready = c.odd != Odd::requestRefused && c.odd != Odd::enabledAsText;
        EXPECT_EQ(clipboard.ready(), ready);
        if (!ready) {
            EXPECT_EQ(clipboard.offer({{"text/plain", "dictation"}}), 0u) << "nothing put where there is no clipboard";
            continue;
        }
        const QVariant session = QVariant::fromValue(QDBusObjectPath(keyboard.session()));
        const auto owner = [&](QVariant types, QVariant ours) {
            portal.clipboard().signal("SelectionOwnerChanged",
                                      {session, QVariantMap{{"mime_types", types}, {"session_is_owner", ours}}});
        };
        if (c.odd == Odd::ownerChangedAsText) {
            owner(QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("no"));
        } else {
            // GNOME's portal sends the list in a structure of its own.
            QDBusArgument gnome;
            gnome.beginStructure();
            gnome << QStringList{"text/plain;charset=utf-8"};
            gnome.endStructure();
            owner(QVariant::fromValue(gnome), false);
        }
        // The owner change comes on the event loop.
        pumpUntil([] { return false; }, 300ms);
        const auto start = std::chrono::steady_clock::now();
        const std::optional<wl::PortalClipboard::Content> before = clipboard.read(500ms);
        if (c.odd == Odd::lateRead) {
            EXPECT_EQ(before, std::nullopt) << "an owner that did not write in time gave nothing";
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        } else if (c.odd == Odd::ownerChangedAsText) {
            EXPECT_EQ(before, wl::PortalClipboard::Content{}) << "no formats known";
        } else if (c.odd == Odd::none) {
            EXPECT_EQ(before, (wl::PortalClipboard::Content{{"text/plain;charset=utf-8", "before"}}));
        }

        // An owner change from before the offer, still on its way when the offer is made: not a new owner.
        owner(QStringList{"text/plain;charset=utf-8"}, false);
        int sent = 0;
        const uint64_t offer = clipboard.offer({{"text/plain;charset=utf-8", "dictation"}}, [&](const std::string&) { ++sent; });
        ASSERT_NE(offer, 0u);
        EXPECT_EQ(portal.clipboard().record().selections.back(), QStringList{"text/plain;charset=utf-8"});
        owner(QStringList{"text/plain;charset=utf-8"}, true);
        EXPECT_TRUE(clipboard.settle(testwait::kHangBound, 50ms)) << "the desktop said the clipboard is the session's";
        const QVariant serial = c.odd == Odd::transferAsText ? QVariant(QStringLiteral("7")) : QVariant(7u);
        portal.clipboard().signal("SelectionTransfer", {session, QStringLiteral("text/plain;charset=utf-8"), serial});
        if (c.odd != Odd::transferAsText && c.odd != Odd::writeRefused) {
            // The fetch is counted once the bytes are written; the word that the write is done reaches the
            // portal a moment later.
            ASSERT_TRUE(pumpUntil([&] { return sent == 1 && portal.clipboard().record().written.count(7) == 1; }));
            EXPECT_EQ(portal.clipboard().record().written.at(7), std::make_pair(true, QByteArray("dictation")));
        } else {
            // A transfer of the sound kind after it: the odd one was let go before it.
            portal.clipboard().signal("SelectionTransfer", {session, QStringLiteral("text/plain;charset=utf-8"), 8u});
            ASSERT_TRUE(pumpUntil([&] { return portal.clipboard().record().written.count(8) == 1; }));
            EXPECT_EQ(portal.clipboard().record().written.count(7), c.odd == Odd::writeRefused ? 1u : 0u);
            if (c.odd == Odd::writeRefused) EXPECT_FALSE(portal.clipboard().record().written.at(7).first);
            EXPECT_EQ(sent, c.odd == Odd::writeRefused ? 0 : 1) << "only a written transfer is a fetch";
        }
        EXPECT_TRUE(clipboard.holds(offer));
        owner(QStringList{"image/png"}, false);
        EXPECT_TRUE(pumpUntil([&] { return !clipboard.holds(offer); })) << "another owner took the clipboard";
    }
}

namespace {

// The portal's Clipboard on a granted keyboard's session, and the desktop's signals to it.
struct ClipboardSession {
    explicit ClipboardSession(QDBusConnection connection)
        : keyboard(connection, {}), clipboard(connection, keyboard) {
        keyboard.useClipboard();
    }
    bool start() {
        if (keyboard.askAndWait(testwait::kHangBound) != Grant::granted || !clipboard.ready()) return false;
        session = QVariant::fromValue(QDBusObjectPath(keyboard.session()));
        return true;
    }
    void owner(testbus::ClipboardPortal& portal, const QStringList& types, bool ours) const {
        portal.signal("SelectionOwnerChanged", {session, QVariantMap{{"mime_types", types}, {"session_is_owner", ours}}});
    }
    wl::PortalKeyboard keyboard;
    wl::PortalClipboard clipboard;
    QVariant session;
};

}  // namespace

// A transfer request for what the clipboard held before an offer, still on its way when the desktop took the
// offer, asks for a transfer the desktop has dropped: nothing is written to it (GNOME's portal service falls
// over a write to a dropped transfer), and only the desktop's word that the clipboard is the session's lets
// the offer's own requests be answered. A desktop that never says so is taken at its word after a while.
TEST_F(PasterPortalTest, ARequestForTheClipboardBeforeAnOfferIsNotWritten) {
    testbus::RemoteDesktopPortal portal;
    ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
    ClipboardSession s(launch());
    ASSERT_TRUE(s.start());
    testbus::ClipboardPortal& desktop = portal.clipboard();
    const auto ours = [&] { s.owner(desktop, {"text/plain;charset=utf-8"}, true); };
    const auto request = [&](uint serial) {
        desktop.signal("SelectionTransfer", {s.session, QStringLiteral("text/plain;charset=utf-8"), serial});
        return pumpUntil([&] { return desktop.record().written.count(serial) == 1; });
    };
    const auto written = [&](uint serial) { return desktop.record().written.at(serial); };
    const auto wasWritten = [&](uint serial) {
        const auto writes = desktop.record().writes;
        return std::find(writes.begin(), writes.end(), serial) != writes.end();
    };

    ASSERT_NE(s.clipboard.offer({{"text/plain;charset=utf-8", "dictation"}}), 0u);
    ours();
    ASSERT_TRUE(s.clipboard.settle(testwait::kHangBound, 50ms));
    ASSERT_TRUE(request(1));
    EXPECT_EQ(written(1), std::make_pair(true, QByteArray("dictation")));

    // The dictation's reader asks again as the clipboard from before is put back.
    desktop.answer({.transferDuringSet = 2});
    ASSERT_NE(s.clipboard.offer({{"text/plain;charset=utf-8", "before"}}), 0u);
    ASSERT_TRUE(pumpUntil([&] { return desktop.record().written.count(2) == 1; }));
    EXPECT_FALSE(written(2).first);
    EXPECT_FALSE(wasWritten(2)) << "a write to a transfer the desktop dropped";
    ours();
    ASSERT_TRUE(request(3));
    EXPECT_EQ(written(3), std::make_pair(true, QByteArray("before")));

    // No word from the desktop: its requests are answered once it has had its time to give it.
    ASSERT_NE(s.clipboard.offer({{"text/plain;charset=utf-8", "unconfirmed"}}), 0u);
    uint serial = 10;
    ASSERT_TRUE(pumpUntil([&] { return request(++serial) && written(serial).first; }));
    EXPECT_EQ(written(serial).second, "unconfirmed");
}

// An owner's plain text under each of its names (as an X11 owner offers it through the desktop) is read once,
// in UTF-8, and kept under each name but COMPOUND_TEXT; other formats are read as they are.
TEST_F(PasterPortalTest, TheTextIsReadOnceForAllItsNames) {
    testbus::RemoteDesktopPortal portal;
    ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
    ClipboardSession s(launch());
    ASSERT_TRUE(s.start());
    const struct {
        QStringList named;
        QStringList reads;
        wl::PortalClipboard::Content kept;
    } cases[] = {
        {{"text/plain", "TEXT", "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "COMPOUND_TEXT", "text/html",
          "TARGETS"},
         {"text/plain;charset=utf-8", "text/html"},
         {{"text/plain", "café"}, {"TEXT", "café"}, {"UTF8_STRING", "café"}, {"text/plain;charset=utf-8", "café"},
          {"STRING", "café"}, {"text/html", "<b>café</b>"}}},
        {{"STRING", "UTF8_STRING", "TEXT"}, {"UTF8_STRING"}, {{"STRING", "café"}, {"UTF8_STRING", "café"}, {"TEXT", "café"}}},
        {{"COMPOUND_TEXT"}, {"COMPOUND_TEXT"}, {{"COMPOUND_TEXT", "café"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named.join(",").toStdString());
        std::map<QString, QByteArray> held;
        for (const QString& name : c.named) held[name] = name == "text/html" ? "<b>café</b>" : "café";
        portal.clipboard().answer({.content = held});
        s.owner(portal.clipboard(), c.named, false);
        // Once the owner change has come:
        ASSERT_TRUE(pumpUntil([&] {
            const auto got = s.clipboard.read(500ms);
            return got && !got->empty() && got->front().second == "café";
        }));
        const auto before = portal.clipboard().record().reads.size();
        EXPECT_EQ(s.clipboard.read(500ms), c.kept);
        EXPECT_EQ(portal.clipboard().record().reads.mid(before), c.reads);
    }
}

// A careless or hostile owner, or desktop: the snapshot reads the text once and keeps it under the usual names
// only, reads a bounded number of formats, and waits for the desktop's word of who holds the clipboard however
// late it comes; transfer requests are answered without waiting on the desktop, so a desktop that never hands
// out the pipe holds up nothing.
TEST_F(PasterPortalTest, ACarelessOwnerOrDesktopCostsABoundedSnapshotAndHoldsNothingUp) {
    testbus::RemoteDesktopPortal portal;
    ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
    ClipboardSession s(launch());
    ASSERT_TRUE(s.start());
    testbus::ClipboardPortal& desktop = portal.clipboard();
    const QByteArray text(64 * 1024, 't');

    // Named late: the desktop's first word on the session's clipboard comes a second after it started.
    desktop.answer({.content = {{"text/plain;charset=utf-8", text}}});
    QTimer::singleShot(1000, [&] { s.owner(desktop, {"text/plain;charset=utf-8"}, false); });
    const auto late = s.clipboard.read(1000ms);
    ASSERT_TRUE(late.has_value()) << "the owner was named in time";
    EXPECT_EQ(*late, (wl::PortalClipboard::Content{{"text/plain;charset=utf-8", text.toStdString()}}));

    // Thousands of names of plain text, and of other formats.
    QStringList named = {"text/plain;charset=utf-8", "UTF8_STRING"};
    std::map<QString, QByteArray> held = {{"text/plain;charset=utf-8", text}, {"UTF8_STRING", text}};
    for (int i = 0; i < 20000; ++i) named << QString("text/plain;variant=%1").arg(i);
    for (int i = 0; i < 2000; ++i) {
        const QString other = QString("application/x-format-%1").arg(i);
        named << other;
        held[other] = "x";
    }
    desktop.answer({.content = held});
    s.owner(desktop, named, false);
    ASSERT_TRUE(pumpUntil([&] {
        const auto got = s.clipboard.read(500ms);
        return got && got->size() > 2;
    }));
    const auto readsBefore = desktop.record().reads.size();
    const auto many = s.clipboard.read(500ms);
    ASSERT_TRUE(many.has_value());
    size_t bytes = 0;
    for (const auto& [type, data] : *many) bytes += data.size();
    EXPECT_EQ(many->front(), std::make_pair(std::string("text/plain;charset=utf-8"), text.toStdString()));
    EXPECT_LE(many->size(), wl::kSnapshotFormats + 2) << "formats kept";
    EXPECT_LE(desktop.record().reads.size() - readsBefore, wl::kSnapshotFormats) << "formats read";
    EXPECT_LE(bytes, 2 * size_t(text.size()) + wl::kSnapshotFormats) << "the text kept twice, no more";

    // A desktop that never hands out the transfers' pipes.
    desktop.answer({.neverAnswerWrite = true});
    ASSERT_NE(s.clipboard.offer({{"text/plain;charset=utf-8", "dictation"}}), 0u);
    s.owner(desktop, {"text/plain;charset=utf-8"}, true);
    ASSERT_TRUE(s.clipboard.settle(testwait::kHangBound, 50ms));
    constexpr uint kRequests = 20;
    for (uint serial = 1; serial <= kRequests; ++serial)
        desktop.signal("SelectionTransfer", {s.session, QStringLiteral("text/plain;charset=utf-8"), serial});
    EXPECT_TRUE(pumpUntil([&] { return desktop.record().writes.size() >= kRequests; }))
        << "the desktop was asked for " << desktop.record().writes.size() << " of the " << kRequests << " pipes";
}
