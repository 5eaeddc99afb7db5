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

#include <QLineEdit>

namespace {

using namespace HubTest;

std::shared_ptr<Keychain::Client> keychain;

// As the program starts: the system keyring, nothing cached.
void relaunch() { keychain = std::make_shared<Keychain::Client>(std::make_shared<LibsecretBackend>()); }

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
    // The bundle's own keyring access, as the program has it: one client for the rest of this launch.
    hub.services.keychainGet = [k = keychain](const std::string& account) { return k->get(account); };
    hub.services.keychainSet = [k = keychain](const std::string& account, const std::string& value) {
        return k->set(account, value);
    };
    LoopbackRelay relay(hub.services);
    relay.server.script({LoopbackHttp::json(401, R"({"error":"That invite code isn't valid."})"),
                         LoopbackHttp::json(200, R"({"name":"Ada"})")});

    InviteField invite(hub.services);
    EXPECT_TRUE(invite.saved());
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

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    Theme::install(app);
    return RUN_ALL_TESTS();
}
