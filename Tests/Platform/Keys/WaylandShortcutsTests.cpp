// The Wayland sources of the shortcuts on a private session bus: the commands a compositor's key bindings
// run, and the desktop's shortcuts portal (a stand-in the test serves).

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>

#include "Platform/Keys/PortalShortcuts.h"
#include "Platform/Keys/ShortcutCommands.h"
#include "Support/EventLoop.h"
#include "Support/ShortcutsPortal.h"

// A list element of another shape than the portal's (sa{sv}): (ss).
struct TwoStrings {
    QString first, second;
};
Q_DECLARE_METATYPE(TwoStrings)

inline QDBusArgument& operator<<(QDBusArgument& out, const TwoStrings& t) {
    out.beginStructure();
    out << t.first << t.second;
    out.endStructure();
    return out;
}
inline const QDBusArgument& operator>>(const QDBusArgument& in, TwoStrings& t) {
    in.beginStructure();
    in >> t.first >> t.second;
    in.endStructure();
    return in;
}

namespace {

using keys::ShortcutAction;
using keys::ShortcutCommands;

const QString kService = QStringLiteral("org.quillet.Shortcuts.test");

class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        eventLoopApplication<QCoreApplication>("wayland-shortcuts-test");
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "needs a session bus (with-keyring.sh)";
    }
};

// A command's call, as `quillet --shortcut` makes it: from a connection of its own, which waits for the answer
// while the listener answers on the test's thread.
std::optional<std::string> sendFromCommand(ShortcutAction action, bool pressed, uint64_t started) {
    auto answer = std::async(std::launch::async, [=] {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("command"));
        auto problem = ShortcutCommands::send(bus, kService, action, pressed, started);
        QDBusConnection::disconnectFromBus(QStringLiteral("command"));
        return problem;
    });
    pumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return answer.get();
}

using Commands = BusTest;

TEST_F(Commands, ReachTheListenerInTheOrderTheirKeysWent) {
    ShortcutCommands listener(kService, QDBusConnection::sessionBus());
    std::vector<std::string> heard;
    ASSERT_TRUE(listener.listen([&](ShortcutAction a, bool pressed) {
        heard.push_back(std::string(keys::actionId(a)) + (pressed ? " down" : " up"));
    })) << listener.problem().toStdString();

    struct Step {
        ShortcutAction action;
        bool pressed;
        uint64_t started;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> heard;
    };
    using A = ShortcutAction;
    const Case cases[] = {
        {"a hold", {{A::pushToTalk, true, 10}, {A::pushToTalk, false, 20}}, {"push-to-talk down", "push-to-talk up"}},
        // The binding runs again while the key stays down (sway's repeat): one press.
        {"a repeat", {{A::pushToTalk, true, 10}, {A::pushToTalk, true, 12}, {A::pushToTalk, false, 20}},
         {"push-to-talk down", "push-to-talk up"}},
        // A quick tap whose release overtook its press on the way: both, press first.
        {"an overtaken tap", {{A::pushToTalk, false, 20}, {A::pushToTalk, true, 10}},
         {"push-to-talk down", "push-to-talk up"}},
        // A release left over from long ago is no tap of a later press.
        {"a stale release", {{A::pushToTalk, false, 5}, {A::pushToTalk, true, 10}, {A::pushToTalk, false, 20}},
         {"push-to-talk down", "push-to-talk up"}},
        // The other actions act on the press; their releases mean nothing, and each press counts.
        {"the others",
         {{A::handsFree, true, 1}, {A::handsFree, false, 2}, {A::handsFree, true, 3}, {A::pasteLast, true, 4},
          {A::cancel, true, 5}},
         {"hands-free down", "hands-free down", "paste-last down", "cancel down"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        for (const Step& s : c.steps) {
            const auto problem = sendFromCommand(s.action, s.pressed, s.started);
            ASSERT_FALSE(problem) << *problem;
        }
        EXPECT_EQ(heard, c.heard);
    }
}

TEST_F(Commands, SayWhyTheyCouldNotBeTaken) {
    // Nothing listens yet.
    EXPECT_EQ(sendFromCommand(ShortcutAction::pushToTalk, true, 1).value_or("(taken)"), "it is not running");

    ShortcutCommands first(kService, QDBusConnection::sessionBus());
    ASSERT_TRUE(first.listen([](ShortcutAction, bool) {}));
    // A second program of the same data folder cannot take the name.
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("second"));
    {
        ShortcutCommands second(kService, other);
        EXPECT_FALSE(second.listen([](ShortcutAction, bool) {}));
        EXPECT_NE(second.problem().toStdString().find(kService.toStdString()), std::string::npos)
            << second.problem().toStdString();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("second"));

    // An action the program does not know is refused, not dropped silently.
    auto answer = std::async(std::launch::async, [] {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("bad"));
        QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/quillet/Shortcuts"),
                                                           QStringLiteral("org.quillet.Shortcuts"),
                                                           QStringLiteral("Shortcut"));
        call << QStringLiteral("format-disk") << true << qulonglong(1);
        const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
        QDBusConnection::disconnectFromBus(QStringLiteral("bad"));
        return reply.errorName().toStdString();
    });
    pumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(answer.get(), "org.freedesktop.DBus.Error.InvalidArgs");
}

using Portal = BusTest;

TEST_F(Portal, BindsInASessionAndReportsPressesAndReleases) {
    EXPECT_EQ(keys::PortalShortcuts::version(QDBusConnection::sessionBus()), 0u) << "no portal yet";
    testbus::ShortcutsPortal desktop;
    ASSERT_TRUE(desktop.serve());
    EXPECT_EQ(keys::PortalShortcuts::version(QDBusConnection::sessionBus()), 1u);

    std::vector<std::string> heard;
    keys::PortalShortcuts portal(QDBusConnection::sessionBus(), [&](ShortcutAction action, bool pressed) {
        heard.push_back(std::string(keys::actionId(action)) + (pressed ? " down" : " up"));
    });
    portal.bind({{"push-to-talk", "Hold to dictate", "Control_R"}, {"cancel", "Cancel dictation", ""}});
    ASSERT_TRUE(pumpUntil([&] { return portal.isBound(); }));
    const auto sessions = desktop.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_EQ(sessions[0].shortcuts.size(), 2u);
    EXPECT_EQ(sessions[0].shortcuts[0].properties.value("preferred_trigger").toString(), "Control_R");
    EXPECT_FALSE(sessions[0].shortcuts[1].properties.contains("preferred_trigger")) << "cancel takes no key";
    EXPECT_EQ(portal.triggers().value("push-to-talk"), "Control_R");

    ASSERT_TRUE(desktop.press("push-to-talk"));
    ASSERT_TRUE(desktop.release("push-to-talk"));
    ASSERT_TRUE(pumpUntil([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"push-to-talk down", "push-to-talk up"}));
    EXPECT_FALSE(portal.configure()) << "version 1 has no dialog of its own";

    // Binding again closes the session: a session binds once.
    portal.bind({{"push-to-talk", "Hold to dictate", "CTRL+space"}});
    ASSERT_TRUE(pumpUntil([&] { return portal.isBound() && desktop.sessions().size() == 2; }));
    EXPECT_TRUE(desktop.sessions()[0].closed);
    EXPECT_EQ(portal.triggers().value("push-to-talk"), "CTRL+space");
    // The old session's presses are not ours any more.
    heard.clear();
    ASSERT_TRUE(desktop.press("push-to-talk"));
    ASSERT_TRUE(pumpUntil([&] { return !heard.empty(); }));
    EXPECT_EQ(heard, std::vector<std::string>{"push-to-talk down"});
}

// GNOME 48 reports a held key's repeats as more Activated before its one Deactivated, Plasma 6.3 (after a KWin
// restart) as a Deactivated and an Activated every 40 ms: a hands-free shortcut held a moment would start and
// stop a dictation with each, a held push-to-talk make a tap of each. Let go for longer than that, it is a
// release, and the next press a press.
TEST_F(Portal, AHeldKeysRepeatsAreOnePress) {
    testbus::ShortcutsPortal desktop;
    ASSERT_TRUE(desktop.serve());
    std::vector<std::string> heard;
    keys::PortalShortcuts portal(QDBusConnection::sessionBus(), [&](ShortcutAction action, bool pressed) {
        heard.push_back(std::string(keys::actionId(action)) + (pressed ? " down" : " up"));
    });
    portal.bind({{"hands-free", "Hands-free dictation", "CTRL+space"}, {"push-to-talk", "Hold to dictate", ""}});
    ASSERT_TRUE(pumpUntil([&] { return portal.isBound(); }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(desktop.press("hands-free"));
    ASSERT_TRUE(desktop.release("hands-free"));
    ASSERT_TRUE(pumpUntil([&] { return heard.size() >= 2; }));
    ASSERT_TRUE(desktop.press("hands-free"));
    ASSERT_TRUE(pumpUntil([&] { return heard.size() >= 3; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"hands-free down", "hands-free up", "hands-free down"}));

    heard.clear();
    ASSERT_TRUE(desktop.press("push-to-talk"));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(desktop.release("push-to-talk"));
        ASSERT_TRUE(desktop.press("push-to-talk"));
    }
    ASSERT_TRUE(desktop.release("push-to-talk"));
    ASSERT_TRUE(pumpUntil([&] { return heard.size() >= 2; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"push-to-talk down", "push-to-talk up"}));
}

TEST_F(Portal, ShowsWhatTheDesktopReportsAndWhatItRefused) {
    testbus::ShortcutsPortal desktop(2);
    ASSERT_TRUE(desktop.serve());
    keys::PortalShortcuts portal(QDBusConnection::sessionBus(), {});
    QString failure;
    QObject::connect(&portal, &keys::PortalShortcuts::failed, [&](const QString& reason) { failure = reason; });

    desktop.confirm(false);
    portal.bind({{"push-to-talk", "Hold to dictate", "Control_R"}});
    ASSERT_TRUE(pumpUntil([&] { return !failure.isEmpty(); }));
    EXPECT_EQ(failure.toStdString(), "the shortcuts were not confirmed");
    EXPECT_FALSE(portal.isBound());

    desktop.confirm(true);
    portal.bind({{"push-to-talk", "Hold to dictate", "Control_R"}});
    ASSERT_TRUE(pumpUntil([&] { return portal.isBound(); }));
    // Where the desktop alone changes them: its dialog, and what it reports afterwards.
    EXPECT_TRUE(portal.configure());
    ASSERT_TRUE(pumpUntil([&] { return desktop.configureCalls() == 1; }));
    ASSERT_TRUE(desktop.changeTrigger("push-to-talk", "Ctrl+F9"));
    ASSERT_TRUE(pumpUntil([&] { return portal.triggers().value("push-to-talk") == "Ctrl+F9"; }));
}

// A portal whose shortcut lists come in another shape than a(sa{sv}) (a broken or hostile desktop): the list
// is never read as one. A bind answered so fails and says why; a change reported so is dropped, and the
// triggers bound before stay.
TEST_F(Portal, AShortcutListOfAnotherShapeIsTakenAsNoAnswer) {
    qDBusRegisterMetaType<TwoStrings>();
    qDBusRegisterMetaType<QList<TwoStrings>>();
    struct Case {
        const char* shape;
        QVariant shortcuts;
    };
    const Case cases[] = {
        {"a(ss)", QVariant::fromValue(QList<TwoStrings>{{"push-to-talk", "Control_R"}})},
        {"(sa{sv})", QVariant::fromValue(testbus::ShortcutsPortal::Shortcut{
                         "push-to-talk", {{"trigger_description", "Control_R"}}})},
        {"a{sv}", QVariantMap{{"push-to-talk", "Control_R"}}},
        {"as", QStringList{"push-to-talk"}},
        {"s", QString("push-to-talk")},
    };
    testbus::ShortcutsPortal desktop;
    ASSERT_TRUE(desktop.serve());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        keys::PortalShortcuts portal(QDBusConnection::sessionBus(), {});
        QString failure, fault;
        QObject::connect(&portal, &keys::PortalShortcuts::failed, [&](const QString& reason) { failure = reason; });
        QObject::connect(&portal, &keys::PortalShortcuts::peerFault, [&](const QString& what) { fault = what; });
        desktop.answerBindsWith(c.shortcuts);
        portal.bind({{"push-to-talk", "Hold to dictate", "Control_R"}});
        ASSERT_TRUE(pumpUntil([&] { return !failure.isEmpty() || portal.isBound(); }));
        EXPECT_FALSE(portal.isBound());
        EXPECT_EQ(failure.toStdString(), "the desktop's answer was not a list of shortcuts");
        EXPECT_TRUE(portal.triggers().isEmpty());

        desktop.answerBindsWith({});
        portal.bind({{"push-to-talk", "Hold to dictate", "Control_R"}});
        ASSERT_TRUE(pumpUntil([&] { return portal.isBound(); }));
        ASSERT_TRUE(desktop.sendShortcutsChanged(c.shortcuts));
        // Signals come in order: once the good change is in, the bad one before it was handled.
        ASSERT_TRUE(desktop.changeTrigger("push-to-talk", "Ctrl+F9"));
        ASSERT_TRUE(pumpUntil([&] { return portal.triggers().value("push-to-talk") == "Ctrl+F9"; }));
        EXPECT_FALSE(fault.isEmpty()) << "the bad change is told";
    }
}

// A desktop that answers a bind with success and an empty list (no dialog, nothing in its settings) bound
// nothing: the bind fails and says so, and the next bind it answers properly is taken.
TEST_F(Portal, ASuccessWithNoShortcutsIsAFailure) {
    testbus::ShortcutsPortal desktop;
    ASSERT_TRUE(desktop.serve());
    keys::PortalShortcuts portal(QDBusConnection::sessionBus(), {});
    QString failure;
    QObject::connect(&portal, &keys::PortalShortcuts::failed, [&](const QString& reason) { failure = reason; });
    desktop.answerBindsWith(QVariant::fromValue(QList<testbus::ShortcutsPortal::Shortcut>{}));
    portal.bind({{"push-to-talk", "Hold to dictate", "Control_R"}, {"hands-free", "Hands-free", "CTRL+space"}});
    ASSERT_TRUE(pumpUntil([&] { return !failure.isEmpty() || portal.isBound(); }));
    EXPECT_FALSE(portal.isBound());
    EXPECT_EQ(failure.toStdString(), "the desktop bound none of the shortcuts");
    EXPECT_TRUE(portal.triggers().isEmpty());
    // GNOME 48 answers its dialog so and reports the shortcuts it bound right after: they are bound.
    using Shortcut = testbus::ShortcutsPortal::Shortcut;
    ASSERT_TRUE(desktop.sendShortcutsChanged(QVariant::fromValue(
        QList<Shortcut>{{"push-to-talk", {{"trigger_description", "Press <Control><Alt>space"}}}})));
    ASSERT_TRUE(pumpUntil([&] { return portal.isBound(); }));
    EXPECT_EQ(portal.triggers().value("push-to-talk"), "Press <Control><Alt>space");

    failure.clear();
    desktop.answerBindsWith({});
    portal.bind({{"push-to-talk", "Hold to dictate", "Control_R"}});
    ASSERT_TRUE(pumpUntil([&] { return !failure.isEmpty() || portal.isBound(); }));
    EXPECT_TRUE(portal.isBound()) << failure.toStdString();
}

}  // namespace
