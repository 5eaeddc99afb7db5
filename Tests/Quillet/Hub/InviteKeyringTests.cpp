// The invite field over the real keyring: a private, unlocked gnome-keyring (Tests/Support/with-keyring.sh)
// and a relay on 127.0.0.1. Its own main: the keyring needs the session bus the rig gives.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QTest>

#include "PrivacyTestSupport.h"
#include "Quillet/Hub/InviteField.h"
#include "Quillet/Prefs/Keychain.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Theme/Theme.h"

#include <QLineEdit>

namespace {

using namespace HubTest;

// As the program starts: the system keyring, nothing cached.
void relaunch() { Keychain::setBackendForTesting(nullptr); }

void checkCode(InviteField& invite, const QString& code) {
    invite.field()->lineEdit()->selectAll();
    QTest::keyClicks(invite.field()->lineEdit(), code);
    invite.check();
    ASSERT_TRUE(pumpUntil([&] { return !invite.checking(); }));
}

}  // namespace

TEST(InviteKeyring, OnlyAnAcceptedCodeReachesTheKeyring) {
    relaunch();
    ASSERT_TRUE(Keychain::set("invite", "OLD-CODE"));
    relaunch();
    HubFixture hub;
    // The bundle's own keyring access, as the program has it.
    hub.services.keychainGet = [](const std::string& account) { return Keychain::get(account); };
    hub.services.keychainSet = [](const std::string& account, const std::string& value) { return Keychain::set(account, value); };
    LoopbackRelay relay(hub.services);
    relay.server.script({LoopbackHttp::json(401, R"({"error":"That invite code isn't valid."})"),
                         LoopbackHttp::json(200, R"({"name":"Ada"})")});

    InviteField invite(hub.services);
    EXPECT_TRUE(invite.saved());
    EXPECT_EQ(invite.field()->lineEdit()->placeholderText(), "Enter a new code to replace yours");

    checkCode(invite, "bad-code");
    EXPECT_EQ(invite.problem(), QString("That invite code isn't valid."));
    relaunch();
    EXPECT_EQ(Keychain::get("invite"), "OLD-CODE");

    checkCode(invite, "  new-code\t");
    EXPECT_EQ(invite.status(), QString("You're in, Ada. Cloud mode is ready."));
    relaunch();
    EXPECT_EQ(Keychain::get("invite"), "NEW-CODE");
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    Theme::install(app);
    return RUN_ALL_TESTS();
}
