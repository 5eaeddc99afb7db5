// The key fields on the private keyring rig (a real Secret Service on a private session bus): a saved
// key lands in the keyring, trimmed, and nowhere else; spaces remove it.
#include <QLineEdit>
#include <QApplication>
#include <QTest>

#include "Quillet/Hub/KeyFields.h"
#include "Quillet/Prefs/Keychain.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Theme/Theme.h"
#include "RowsFixture.h"

namespace {

class KeyFieldsKeyring : public rows::RowsTest {
protected:
    void SetUp() override {
        services.keychainGet = [](const std::string& a) { return Keychain::get(a); };
        services.keychainSet = [](const std::string& a, const std::string& v) { return Keychain::set(a, v); };
    }
};

TEST_F(KeyFieldsKeyring, KeysGoToTheKeyringTrimmedAndSpacesRemoveThem) {
    {
        KeyFields fields(services);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !fields.busy(); }, 10000));
        EXPECT_EQ(fields.saved(), (KeyFields::Held{.groq = false, .anthropic = false}));
        QTest::keyClicks(fields.groqField()->lineEdit(), " gsk_rig_key  ");
        QTest::keyClicks(fields.anthropicField()->lineEdit(), "sk-ant-rig");
        fields.saveButton()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !fields.busy(); }, 10000));
        EXPECT_EQ(fields.saved(), (KeyFields::Held{.groq = true, .anthropic = true}));
    }
    EXPECT_EQ(Keychain::get("groq"), "gsk_rig_key");
    EXPECT_EQ(Keychain::get("anthropic"), "sk-ant-rig");
    // Only the keyring holds them.
    EXPECT_EQ(readFile(folder / "Quillet.conf").find("rig"), std::string::npos);

    // A new view starts empty, knows both are saved, and spaces remove one.
    KeyFields again(services);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !again.busy(); }, 10000));
    EXPECT_EQ(again.saved(), (KeyFields::Held{.groq = true, .anthropic = true}));
    EXPECT_TRUE(again.groqField()->text().isEmpty());
    QTest::keyClicks(again.groqField()->lineEdit(), "   ");
    again.saveButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !again.busy(); }, 10000));
    EXPECT_EQ(again.saved(), (KeyFields::Held{.groq = false, .anthropic = true}));
    EXPECT_EQ(Keychain::get("groq"), std::nullopt);
    EXPECT_EQ(Keychain::get("anthropic"), "sk-ant-rig");
}

}  // namespace

// Offscreen like the other widget tests, but on the rig's session bus, where the keyring is.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    Theme::install(app);
    return RUN_ALL_TESTS();
}
