// The invite field over the real keyring: a private, unlocked gnome-keyring (Tests/Support/with-keyring.sh)
// and a relay on 127.0.0.1. Its own main: the keyring needs the session bus the rig gives.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QTest>

#include "PrivacyTestSupport.h"
#include "Quillet/Hub/InviteField.h"
#include "Platform/Secrets/LibsecretBackend.h"
#include "Quillet/Prefs/Keychain.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Theme/Theme.h"
#include "Support/KeyringRig.h"

#include <QLineEdit>

namespace {

using namespace HubTest;

std::shared_ptr<Keychain::Client> keychain;

// As the program starts: the system keyring, nothing cached.
void relaunch() { keychain = std::make_shared<Keychain::Client>(std::make_shared<LibsecretBackend>()); }

// The bundle's own keyring access, as the program has it: one client for the rest of this launch.
void useKeychain(HubFixture& hub) {
    hub.services.keychainGet = [k = keychain](const std::string& account) { return k->get(account); };
    hub.services.keychainSet = [k = keychain](const std::string& account, const std::string& value) {
        return k->set(account, value);
    };
}

void checkCode(InviteField& invite, const QString& code) {
    invite.field()->lineEdit()->selectAll();
    QTest::keyClicks(invite.field()->lineEdit(), code);
    invite.check();
    ASSERT_TRUE(pumpUntil([&] { return !invite.checking(); }));
}

}  // namespace

TEST(InviteKeyring, OnlyAnAcceptedCodeReachesTheKeyring) {
    relaunch();
    ASSERT_TRUE(keychain->set("invite", "OLD-CODE"));
    relaunch();
    HubFixture hub;
    useKeychain(hub);
    LoopbackRelay relay(hub.services);
    relay.server.script({LoopbackHttp::json(401, R"({"error":"That invite code isn't valid."})"),
                         LoopbackHttp::json(200, R"({"name":"Ada"})")});

    InviteField invite(hub.services);
    // Asked off the main thread.
    EXPECT_TRUE(pumpUntil([&] { return invite.saved(); }));
    EXPECT_EQ(invite.field()->lineEdit()->placeholderText(), "Enter a new code to replace yours");

    checkCode(invite, "bad-code");
    EXPECT_EQ(invite.problem(), QString("That invite code isn't valid."));
    relaunch();
    EXPECT_EQ(keychain->get("invite"), "OLD-CODE");

    checkCode(invite, "  new-code\t");
    EXPECT_EQ(invite.status(), QString("You're in, Ada. Cloud mode is ready."));
    relaunch();
    EXPECT_EQ(keychain->get("invite"), "NEW-CODE");
}

// A code the relay accepts but a locked keyring does not take is not said to be ready: the field keeps it
// and says why, nothing counts as saved, and once the keyring is unlocked the same code is stored.
TEST(InviteKeyring, ACodeALockedKeyringDidNotTakeStaysAndIsStoredOnceUnlocked) {
    relaunch();
    HubFixture hub;
    useKeychain(hub);
    LoopbackRelay relay(hub.services);
    relay.server.script({LoopbackHttp::json(200, R"({"name":"Ada"})"), LoopbackHttp::json(200, R"({"name":"Ada"})")});
    ASSERT_TRUE(keyring_rig::lock());
    InviteField invite(hub.services);
    int saves = 0;
    QObject::connect(&invite, &InviteField::codeSaved, [&] { ++saves; });
    checkCode(invite, "lock-ed");
    EXPECT_EQ(invite.problem(), QString("The code works, but it couldn't be saved: your keyring is locked. Unlock it and "
                                        "try again."));
    EXPECT_EQ(invite.status(), std::nullopt);
    EXPECT_EQ(invite.statusText(), "");
    EXPECT_EQ(invite.field()->text(), "lock-ed");
    EXPECT_FALSE(invite.saved());
    EXPECT_EQ(saves, 0);

    ASSERT_TRUE(keyring_rig::unlock());
    invite.check();
    ASSERT_TRUE(pumpUntil([&] { return !invite.checking(); }));
    EXPECT_EQ(invite.status(), QString("You're in, Ada. Cloud mode is ready."));
    EXPECT_TRUE(invite.field()->text().isEmpty());
    EXPECT_EQ(saves, 1);
    relaunch();
    EXPECT_EQ(keychain->get("invite"), "LOCK-ED");
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    Theme::install(app);
    return RUN_ALL_TESTS();
}
