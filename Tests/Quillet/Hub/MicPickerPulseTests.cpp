// The microphone picker on a private sound server: a microphone added while the picker is on screen
// appears in it, and goes when it is removed.
#include <QSignalSpy>
#include <QTest>

#include "Quillet/Hub/MicPicker.h"
#include "RowsFixture.h"
#include "Support/PulseRig.h"

namespace {

using rows::RowsTest;

QStringList names(const MicPicker& picker) {
    QStringList out;
    for (int i = 0; i < picker.count(); ++i) out << picker.itemText(i);
    return out;
}

TEST_F(RowsTest, AMicrophonePluggedInWhileThePickerIsShownAppears) {
    PulseRig::get();  // this process talks to the rig's server from here on
    MicPicker picker(services);  // the bundle's own microphone list: the sound server's inputs
    picker.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker.count() > 1; }, 10000));
    const QStringList before = names(picker);
    EXPECT_EQ(before.first(), "System default");
    EXPECT_FALSE(before.contains("quillet-test-plugged"));

    const std::string module = PulseRig::loadMicrophone("quillet-test-plugged", "usb_sink", "usb");
    const bool appeared = QTest::qWaitFor([&] { return names(picker).contains("quillet-test-plugged"); }, 5000);
    PulseRig::unloadModule(module);
    ASSERT_TRUE(appeared) << names(picker).join(", ").toStdString();
    // Monitors of outputs are never offered.
    for (const QString& n : names(picker)) EXPECT_FALSE(n.startsWith("Monitor of")) << n.toStdString();

    EXPECT_TRUE(QTest::qWaitFor([&] { return !names(picker).contains("quillet-test-plugged"); }, 5000));
    EXPECT_EQ(names(picker), before);
}

}  // namespace
