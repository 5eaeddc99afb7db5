// KDE's own global-shortcut service, on KDE Plasma 5.27's KWin (desktop-kde5): what it binds of our proposals,
// read back from it, and a held chord pressed through the desktop's keyboard as one press and one release.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QProcess>

#include "Platform/Keys/KdeShortcuts.h"
#include "Support/EventLoop.h"
#include "Support/RealDesktop.h"

namespace {

using keys::KdeShortcuts;
using keys::ShortcutAction;

constexpr int kAltF9 = Qt::AltModifier | Qt::Key_F9;

class KdeService : public ::testing::Test {
protected:
    void SetUp() override {
        eventLoopApplication<QCoreApplication>("kde-shortcuts-test");
        if (testdesk::name() != "kde5") GTEST_SKIP() << "runs on the kde5 desktop";
        if (testdesk::folder().empty()) GTEST_SKIP() << "the kde5 desktop is not in this tree";
        bus = QDBusConnection::connectToBus(QString::fromStdString(testdesk::variable("DBUS_SESSION_BUS_ADDRESS")),
                                            QStringLiteral("kde-desktop"));
        ASSERT_TRUE(bus.isConnected());
        ASSERT_TRUE(KdeShortcuts::available(bus));
    }
    // A component no earlier run registered: the service keeps what each one bound for as long as KWin runs.
    static QString component(const char* name) {
        return QStringLiteral("quillet-test-%1-%2").arg(QString::fromLatin1(name)).arg(::getpid());
    }
    void TearDown() override { QDBusConnection::disconnectFromBus(QStringLiteral("kde-desktop")); }

    // Another program's shortcut, registered as KDE's applications register theirs.
    void holdElsewhere(const QString& component, int key) {
        const QStringList id{component, QStringLiteral("act"), component, QStringLiteral("Act")};
        QDBusMessage m = QDBusMessage::createMethodCall("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel",
                                                        "doRegister");
        m << id;
        ASSERT_EQ(bus.call(m).type(), QDBusMessage::ReplyMessage);
        // Present, and replacing what it had.
        QDBusMessage set = QDBusMessage::createMethodCall("org.kde.kglobalaccel", "/kglobalaccel",
                                                          "org.kde.KGlobalAccel", "setShortcut");
        set << id << QVariant::fromValue(QList<int>{key}) << uint(2 | 4);
        const QDBusMessage reply = bus.call(set);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    QDBusConnection bus{QString()};
    std::vector<std::string> heard;
    keys::ShortcutSink sink = [this](ShortcutAction a, bool pressed) {
        heard.push_back(std::string(keys::actionId(a)) + (pressed ? " down" : " up"));
    };
};

TEST_F(KdeService, BindsWhatItCanAndReadsBackWhatItBound) {
    holdElsewhere(component("other"), kAltF9);
    KdeShortcuts kde(bus, component("bind"), QStringLiteral("Tavro test"), sink);
    kde.bind({{ShortcutAction::pushToTalk, QStringLiteral("Hold to dictate"), Qt::MetaModifier | Qt::Key_F3},
              {ShortcutAction::handsFree, QStringLiteral("Hands-free dictation"), kAltF9},
              {ShortcutAction::cancel, QStringLiteral("Cancel dictation"), 0}},
             false);
    ASSERT_TRUE(pumpUntil([&] { return kde.isBound(); }));
    EXPECT_EQ(kde.triggers().value("push-to-talk"), "Meta+F3");
    EXPECT_FALSE(kde.triggers().contains("hands-free")) << "another program holds Alt+F9";
    EXPECT_FALSE(kde.triggers().contains("cancel"));

    // The user gives hands-free keys in System Settings: the desktop says so, and that is what is shown.
    bool changed = false;
    QObject::connect(&kde, &KdeShortcuts::triggersChanged, [&] { changed = true; });
    QDBusMessage set = QDBusMessage::createMethodCall("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel",
                                                      "setForeignShortcut");
    set << QStringList{component("bind"), "hands-free", "Tavro test", "Hands-free dictation"}
        << QVariant::fromValue(QList<int>{Qt::AltModifier | Qt::Key_F10});
    ASSERT_EQ(bus.call(set).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(pumpUntil([&] { return changed; }));
    EXPECT_EQ(kde.triggers().value("hands-free"), "Alt+F10");

    // Started again, the user's keys stay; changed in the program's Settings, its own replace them.
    KdeShortcuts again(bus, component("bind"), QStringLiteral("Tavro test"), sink);
    again.bind({{ShortcutAction::handsFree, QStringLiteral("Hands-free dictation"), Qt::AltModifier | Qt::Key_F11}}, false);
    ASSERT_TRUE(pumpUntil([&] { return again.isBound(); }));
    EXPECT_EQ(again.triggers().value("hands-free"), "Alt+F10");
    again.bind({{ShortcutAction::handsFree, QStringLiteral("Hands-free dictation"), Qt::AltModifier | Qt::Key_F11}}, true);
    ASSERT_TRUE(pumpUntil([&] { return again.isBound(); }));
    EXPECT_EQ(again.triggers().value("hands-free"), "Alt+F11");
}

TEST_F(KdeService, AProposalNoOneCanHaveIsAFailure) {
    holdElsewhere(component("other2"), Qt::AltModifier | Qt::Key_F8);
    KdeShortcuts kde(bus, component("fail"), QStringLiteral("Tavro test"), sink);
    QString reason;
    QObject::connect(&kde, &KdeShortcuts::failed, [&](const QString& r) { reason = r; });
    kde.bind({{ShortcutAction::pushToTalk, QStringLiteral("Hold to dictate"), Qt::AltModifier | Qt::Key_F8}}, false);
    ASSERT_TRUE(pumpUntil([&] { return !reason.isEmpty(); }));
    EXPECT_FALSE(kde.isBound());
    EXPECT_EQ(reason.toStdString(), "KDE bound none of the shortcuts (other shortcuts hold their keys)");
}

// Held through the desktop's keyboard for longer than the keyboard's repeat delay: KWin reports each repeat as a
// release and a press; the program hears one press, then one release when the key goes up.
TEST_F(KdeService, AHeldChordIsOnePressAndOneRelease) {
    KdeShortcuts kde(bus, component("hold"), QStringLiteral("Tavro test"), sink);
    kde.bind({{ShortcutAction::pushToTalk, QStringLiteral("Hold to dictate"), Qt::MetaModifier | Qt::Key_F7},
              {ShortcutAction::handsFree, QStringLiteral("Hands-free dictation"),
               Qt::MetaModifier | Qt::ShiftModifier | Qt::Key_F7}},
             false);
    ASSERT_TRUE(pumpUntil([&] { return kde.isBound(); }));
    ASSERT_EQ(kde.triggers().value("push-to-talk"), "Meta+F7");
    ASSERT_EQ(kde.triggers().value("hands-free"), "Meta+Shift+F7");
    for (int round = 0; round < 3; ++round) {
        heard.clear();
        ASSERT_TRUE(testdesk::keys({"down", "Super_L", "down", "F7", "sleep", "1200", "up", "F7", "up", "Super_L"}));
        // The keys ran while the events came: a repeat taken for a release is in already.
        ASSERT_TRUE(pumpUntil([&] { return heard.size() >= 2; })) << "round " << round;
        EXPECT_EQ(heard, (std::vector<std::string>{"push-to-talk down", "push-to-talk up"})) << "round " << round;
    }
    // A held press-only shortcut is one press too, not one per repeat.
    heard.clear();
    ASSERT_TRUE(testdesk::keys({"down", "Super_L", "down", "Shift_L", "down", "F7", "sleep", "1200", "up", "F7", "up", "Shift_L",
                                "up", "Super_L"}));
    ASSERT_TRUE(pumpUntil([&] { return heard.size() >= 2; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"hands-free down", "hands-free up"}));
}

// The binds go without waiting: the main thread runs on while the service answers, and a service that is not on
// the bus says so rather than freezing the launch.
TEST_F(KdeService, ABindWaitsForNothingAndAServiceAwaySaysSo) {
    KdeShortcuts kde(bus, component("async"), QStringLiteral("Tavro test"), sink);
    kde.bind({{ShortcutAction::pushToTalk, QStringLiteral("Hold to dictate"), Qt::MetaModifier | Qt::Key_F4}}, false);
    EXPECT_FALSE(kde.isBound()) << "answered before the event loop ran";
    ASSERT_TRUE(pumpUntil([&] { return kde.isBound(); }));

    // A session bus without the service (KWin not up yet).
    QProcess daemon;
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
    ASSERT_TRUE(daemon.waitForStarted());
    ASSERT_TRUE(pumpUntil([&] { return daemon.canReadLine(); }));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    QDBusConnection own = QDBusConnection::connectToBus(address, QStringLiteral("no-kde"));
    ASSERT_TRUE(own.isConnected());
    KdeShortcuts away(own, component("away"), QStringLiteral("Tavro test"), sink);
    QString reason;
    QObject::connect(&away, &KdeShortcuts::failed, [&](const QString& r) { reason = r; });
    away.bind({{ShortcutAction::pushToTalk, QStringLiteral("Hold to dictate"), Qt::MetaModifier | Qt::Key_F4}}, false);
    ASSERT_TRUE(pumpUntil([&] { return !reason.isEmpty(); }));
    EXPECT_NE(reason.toStdString().find("did not answer"), std::string::npos) << reason.toStdString();
    QDBusConnection::disconnectFromBus(QStringLiteral("no-kde"));
    daemon.kill();
    daemon.waitForFinished();
}

// For a dictation's length cancel takes Escape, pressed through the desktop's keyboard; given back, Escape is
// nobody's shortcut again.
TEST_F(KdeService, EscapeIsCancelForADictationsLength) {
    KdeShortcuts kde(bus, component("escape"), QStringLiteral("Tavro test"), sink);
    QString reason;
    QObject::connect(&kde, &KdeShortcuts::failed, [&](const QString& r) { reason = r; });
    kde.bind({{ShortcutAction::pushToTalk, QStringLiteral("Hold to dictate"), Qt::MetaModifier | Qt::ShiftModifier | Qt::Key_F6},
              {ShortcutAction::cancel, QStringLiteral("Cancel dictation"), 0}},
             false);
    ASSERT_TRUE(pumpUntil([&] { return kde.isBound() || !reason.isEmpty(); }));
    ASSERT_TRUE(kde.isBound()) << reason.toStdString();
    EXPECT_FALSE(kde.triggers().contains("cancel"));
    kde.takeEscape(true);
    ASSERT_TRUE(pumpUntil([&] {
        heard.clear();
        return testdesk::keys({"key", "Escape"}) && pumpUntil([&] { return !heard.empty(); }, std::chrono::seconds(1));
    }));
    EXPECT_EQ(heard.front(), "cancel down");
    kde.takeEscape(false);
    // Given back: cancel has no keys in the service any more.
    QDBusMessage keysOf = QDBusMessage::createMethodCall("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel",
                                                         "shortcutKeys");
    keysOf << QStringList{component("escape"), "cancel", "Tavro test", "Cancel dictation"};
    ASSERT_TRUE(pumpUntil([&] {
        const QDBusMessage reply = bus.call(keysOf);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
        const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
        list.beginArray();
        const bool none = list.atEnd();
        list.endArray();
        return none;
    })) << "Escape is still cancel's";
}

}  // namespace
