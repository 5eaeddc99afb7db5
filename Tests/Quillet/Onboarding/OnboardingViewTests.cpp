// The first-run flow with a scratch settings file and store and a fake keychain: what holds the user on a
// step, the skip to the microphone test, the step counter and buttons, and finishing into the main window.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QPointer>
#include <QSettings>
#include <QTest>

#include <QApplication>

#include <atomic>
#include <set>
#include <map>

#include "Support/HangBound.h"
#include "FakeRecorder.h"
#include "Quillet/Hub/CloudSetup.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Hub/HubState.h"
#include "Quillet/Hub/HubView.h"
#include "Quillet/Hub/KeyFields.h"
#include "Quillet/Hub/CustomShortcuts.h"
#include "Quillet/Hub/CustomShortcutsPanel.h"
#include "Quillet/Hub/PermissionProbe.h"
#include "Quillet/Hub/PermissionRows.h"
#include "Quillet/Onboarding/MicTest.h"
#include "Quillet/Onboarding/OnboardingView.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/BrandMark.h"
#include "Quillet/Primitives/KeyCaps.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Primitives/SelectCard.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Primitives/UnderlineTabs.h"
#include "Quillet/Gallery/RenderToPng.h"
#include "Quillet/Store/Store.h"
#include "Quillet/Theme/Theme.h"
#include "Support/TempFolder.h"

namespace {

class Onboarding : public testing::Test {
protected:
    Onboarding()
        : settingsFile(QString::fromStdString((folder.path() / "Quillet.conf").string())),
          prefs(settingsFile),
          store(folder.path() / "data.sqlite"),
          services(prefs, store) {
        // Held by the function too: the keys' read runs on a worker and may still run once the test has ended.
        services.keychainGet = [held = heldKeys](const std::string& account) -> std::optional<std::string> {
            auto found = held->find(account);
            if (found == held->end()) return std::nullopt;
            return found->second;
        };
        services.makeRecorder = [this] { return std::make_unique<FakeRecorder>(recorder); };
        const auto answer = [granted = granted] {
            return PermissionProbe::Access{*granted, *granted ? QString() : QStringLiteral("Not yet.")};
        };
        services.permissions = std::make_shared<PermissionProbe>(
            PermissionProbe::Questions{answer, answer, [] { return false; }, [] {}});
        prefs.setPrivateMode(false);
        prefs.setCloudSource(CloudSource::own);
    }

    static QString counter(const QWidget& view) {
        for (const Text* text : view.findChildren<Text*>())
            if (text->text().startsWith("STEP ")) return text->text();
        return "(no counter)";
    }

    TempFolder folder;
    QString settingsFile;
    Prefs prefs;
    Store store;
    HubServices services;
    std::shared_ptr<std::map<std::string, std::string>> heldKeys = std::make_shared<std::map<std::string, std::string>>();
    std::map<std::string, std::string>& keys = *heldKeys;
    std::shared_ptr<FakeRecorderLog> recorder = std::make_shared<FakeRecorderLog>();
    std::shared_ptr<std::atomic<bool>> granted = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(Onboarding, TheFirstStepWaitsForPrivateOrACompleteCloudAccount) {
    const struct {
        const char* name;
        bool privateMode;
        CloudSource source;
        std::map<std::string, std::string> keys;
        std::optional<QString> blocker;
    } cases[] = {
        {"private, nothing saved", true, CloudSource::hosted, {}, std::nullopt},
        {"hosted, no invite", false, CloudSource::hosted, {{"groq", "g"}, {"anthropic", "a"}},
         "Enter your invite code, or choose Private."},
        {"hosted with an invite", false, CloudSource::hosted, {{"invite", "ABCD"}}, std::nullopt},
        {"own keys, only groq", false, CloudSource::own, {{"groq", "g"}, {"invite", "ABCD"}},
         "Save both keys, or choose Private."},
        {"own keys, both", false, CloudSource::own, {{"groq", "g"}, {"anthropic", "a"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prefs.setPrivateMode(c.privateMode);
        prefs.setCloudSource(c.source);
        keys = c.keys;
        OnboardingView view(services, 0);
        EXPECT_EQ(view.blocker(), c.blocker);
        EXPECT_EQ(view.mainButton()->isEnabled(), !c.blocker);
        EXPECT_EQ(view.mainButton()->text(), "Continue");
        EXPECT_EQ(view.findChild<CloudSetup*>() != nullptr, !c.privateMode) << "the cloud setup shows only for Cloud";
        EXPECT_FALSE(view.backButton()->isVisibleTo(&view)) << "step 1 has no Back";
    }
}

TEST_F(Onboarding, ChoosingPrivateLiftsTheBlockAtOnceAndSavedKeysWithinASecond) {
    *granted = false;  // no skip ahead to the microphone test here
    OnboardingView view(services, 0);
    view.show();
    ASSERT_EQ(view.blocker(), "Save both keys, or choose Private.");
    prefs.setPrivateMode(true);
    EXPECT_EQ(view.blocker(), std::nullopt);
    EXPECT_TRUE(view.mainButton()->isEnabled());
    QTest::qWait(50);  // the cloud setup goes with the next turn of the event loop
    EXPECT_EQ(view.findChild<CloudSetup*>(), nullptr);

    prefs.setPrivateMode(false);
    EXPECT_FALSE(view.mainButton()->isEnabled());
    keys = {{"groq", "g"}, {"anthropic", "a"}};  // saved elsewhere: seen on the next tick
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.mainButton()->isEnabled(); }, 1500));
}

TEST_F(Onboarding, OpensAtTheMicrophoneTestWhenEverythingIsInPlaceAndBackStillLeadsToTheStart) {
    prefs.setPrivateMode(true);
    OnboardingView view(services, 0);
    EXPECT_EQ(counter(view), "STEP 1 OF 6") << "nothing moves before the flow is shown";
    view.show();
    // The permissions are answered in the background; the flow moves on once they are.
    EXPECT_TRUE(QTest::qWaitFor([&] { return counter(view) == "STEP 3 OF 6"; }, 2000)) << counter(view).toStdString();
    EXPECT_NE(dynamic_cast<MicTest*>(view.stepContent()), nullptr);
    EXPECT_EQ(recorder->calls, std::vector<std::string>{"start "});
    view.backButton()->click();
    EXPECT_EQ(counter(view), "STEP 2 OF 6");
    EXPECT_EQ(recorder->calls.back(), "cancel") << "leaving the step stops the microphone test";
    view.backButton()->click();
    EXPECT_EQ(counter(view), "STEP 1 OF 6");
    EXPECT_FALSE(view.backButton()->isVisible());

    OnboardingView later(services, 4);
    later.show();
    EXPECT_EQ(counter(later), "STEP 5 OF 6") << "only a flow opened at the first step skips ahead";
    EXPECT_TRUE(later.backButton()->isVisible());
}

// GNOME before 48: no key can be held. The permissions step waits until the shortcuts are in GNOME's settings
// (the keyboard row's button adds them), the shortcut step offers hands-free and the button, the practice
// step says to press it; no step speaks of holding a key.
TEST_F(Onboarding, WhereNoKeyCanBeHeldTheStepsSayPressAndWaitForTheDesktopsShortcuts) {
    const std::shared_ptr<CustomShortcuts> custom = CustomShortcuts::demo();
    services.customShortcuts = custom;
    services.permissions = std::make_shared<PermissionProbe>(PermissionProbe::Questions{
        .microphone = [] { return PermissionProbe::Access{true, {}, {}}; },
        .keyboard = [custom] { return custom->access(); },
        .openSoundSettings = [] { return false; },
        .startKeyboard = [custom] { custom->add(); },
    });
    const auto texts = [](const QWidget& view) {
        QStringList out;
        for (const Text* t : view.findChildren<Text*>())
            if (t->isVisibleTo(&view)) out << t->text();
        return out;
    };
    const auto saysNoHold = [&](const QWidget& view) {
        for (const QString& text : texts(view))
            EXPECT_FALSE(text.contains("Hold") || text.contains("hold your") || text.contains("holding") ||
                         text.contains("let go"))
                << text.toStdString();
    };

    OnboardingView permissions(services, 1);
    permissions.show();
    AppButton* add = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (AppButton* b : permissions.stepContent()->findChildren<AppButton*>())
            if (b->text() == "Add shortcuts" && b->isVisibleTo(&permissions)) add = b;
        return add != nullptr;
    }, 2000));
    EXPECT_EQ(permissions.blocker(), "Allow both to continue.");
    saysNoHold(permissions);
    add->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return permissions.mainButton()->isEnabled(); }, 2000));
    EXPECT_EQ(texts(permissions).count("Allowed"), 2);
    custom->remove();

    OnboardingView shortcut(services, 3);
    shortcut.show();
    saysNoHold(shortcut);
    auto* panel = shortcut.stepContent()->findChild<CustomShortcutsPanel*>();
    ASSERT_NE(panel, nullptr);
    panel->button()->click();
    EXPECT_TRUE(custom->handsFree());

    OnboardingView practice(services, 5);
    practice.show();
    saysNoHold(practice);
    QList<QStringList> caps;
    for (KeyCaps* keys : practice.stepContent()->findChildren<KeyCaps*>()) caps.append(keys->keys());
    EXPECT_EQ(caps, (QList<QStringList>{{"Ctrl", "Space"}})) << "the hands-free shortcut as GNOME binds it";
}

TEST_F(Onboarding, ThePermissionStepWaitsUntilBothAreAllowed) {
    *granted = false;
    OnboardingView view(services, 1);
    view.show();
    EXPECT_NE(dynamic_cast<PermissionRows*>(view.stepContent()), nullptr);
    QTest::qWait(300);
    EXPECT_EQ(view.blocker(), "Allow both to continue.");
    EXPECT_FALSE(view.mainButton()->isEnabled());
    *granted = true;  // granted in the desktop's settings meanwhile
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.mainButton()->isEnabled(); }, 2500));
    EXPECT_EQ(view.blocker(), std::nullopt);
}

TEST_F(Onboarding, TheLastStepFinishesWithOrWithoutPractice) {
    for (const bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed" : "empty");
        prefs.setOnboarded(false);
        OnboardingView view(services, 5);
        view.show();
        EXPECT_EQ(view.mainButton()->text(), "Skip and finish");
        if (typed) {
            auto* editor = view.stepContent()->findChild<QPlainTextEdit*>();
            ASSERT_NE(editor, nullptr);
            editor->setFocus();
            QTest::keyClick(editor, Qt::Key_Space);
            EXPECT_EQ(view.mainButton()->text(), "Finish") << "white space counts";
            QTest::keyClick(editor, Qt::Key_Return);
            EXPECT_EQ(editor->toPlainText(), " \n") << "Return in the practice box is a line break";
            QTest::keyClick(editor, Qt::Key_Tab);
            EXPECT_EQ(editor->toPlainText(), " \n") << "Tab types nothing";
            EXPECT_FALSE(editor->hasFocus()) << "Tab moves the focus on";
            EXPECT_FALSE(prefs.onboarded());
        }
        view.mainButton()->click();
        EXPECT_TRUE(prefs.onboarded());
    }
}

// At the window's first size the flow opens at the top, the brand header whole, and while the footer asks
// for the invite code or the keys, their fields and button are in view: the invite code's under the
// header, the keys' (taller than the window allows) with the header scrolled wholly out, whether the flow
// opened on them or the user switched to them (the scroll range was not settled yet when that reveal ran).
TEST_F(Onboarding, TheFieldsTheFooterAsksForAreInViewAtTheFirstSize) {
    struct Case {
        CloudSource opened;
        bool switchToKeys;
        bool atTheTop;
    };
    for (const Case c : {Case{CloudSource::hosted, false, true}, Case{CloudSource::own, false, false},
                         Case{CloudSource::hosted, true, false}}) {
        prefs.setCloudSource(c.opened);
        HubState state;
        HubView hub(services, state, [](HubServices& s, QWidget* parent) { return new OnboardingView(s, parent); });
        hub.resize(920, 620);
        hub.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&hub));
        QTest::qWait(50);
        auto* flow = dynamic_cast<OnboardingView*>(hub.onboarding());
        ASSERT_TRUE(flow && flow->blocker());
        auto* area = flow->findChild<QScrollArea*>();
        ASSERT_NE(area, nullptr);
        if (c.switchToKeys) {
            KitButton* keysTab = flow->findChild<CloudSetup*>()->findChild<KitButton*>("My own keys");
            ASSERT_NE(keysTab, nullptr);
            QTest::mouseClick(keysTab, Qt::LeftButton, {}, keysTab->rect().center());
            ASSERT_EQ(prefs.cloudSource(), CloudSource::own);
            QTest::qWait(50);
        }
        const bool keys = prefs.cloudSource() == CloudSource::own;
        const QString what = keys ? QStringLiteral("keys") : QStringLiteral("invite code");
        // The step scrolls to what it asks for once its layout has settled, which a busy machine delays.
        QTest::qWaitFor([&] { return (area->verticalScrollBar()->value() == 0) == c.atTheTop; },
                        testwait::kHangBoundMs);
        const auto inView = [&](QWidget* w) {
            return area->viewport()->rect().contains(QRect(w->mapTo(area->viewport(), QPoint(0, 0)), w->size()));
        };
        int fields = 0, buttons = 0;
        for (QLineEdit* field : flow->stepContent()->findChildren<QLineEdit*>()) {
            if (!field->isVisible()) continue;
            ++fields;
            EXPECT_TRUE(inView(field)) << what.toStdString() << ": " << field->accessibleName().toStdString();
        }
        for (AppButton* button : flow->stepContent()->findChildren<AppButton*>()) {
            if (!button->isVisible()) continue;
            ++buttons;
            EXPECT_TRUE(inView(button)) << what.toStdString() << ": " << button->text().toStdString();
        }
        EXPECT_EQ(fields, keys ? 2 : 1);
        EXPECT_EQ(buttons, 1);
        auto* mark = flow->findChild<BrandMark*>();
        ASSERT_NE(mark, nullptr);
        const int markTop = mark->mapTo(area->viewport(), QPoint(0, 0)).y();
        EXPECT_TRUE(markTop >= 0 || markTop + mark->height() <= 0) << what.toStdString() << ": the brand mark cut at " << markTop;
        EXPECT_EQ(area->verticalScrollBar()->value() == 0, c.atTheTop) << what.toStdString();
    }
}

// The column (and the footer under it) stands in one place whether the step has a scroll bar or not: the
// first step with the cloud set-up has one, the others none.
TEST_F(Onboarding, TheColumnStaysPutBetweenStepsWithAndWithoutAScrollBar) {
    std::set<int> lefts, buttonRights;
    for (int step = 0; step <= OnboardingView::last; ++step) {
        HubState state;
        HubView hub(services, state, [step](HubServices& s, QWidget* parent) { return new OnboardingView(s, step, parent); });
        hub.resize(920, 620);
        hub.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&hub));
        QTest::qWait(50);
        auto* flow = dynamic_cast<OnboardingView*>(hub.onboarding());
        ASSERT_NE(flow, nullptr);
        auto* area = flow->findChild<QScrollArea*>();
        // The scroll bar comes with the step's settled layout, which a busy machine delays.
        QTest::qWaitFor([&] { return area->verticalScrollBar()->isVisible() == (step == 0); },
                        testwait::kHangBoundMs);
        EXPECT_EQ(area->verticalScrollBar()->isVisible(), step == 0) << "step " << step;
        for (const Text* text : flow->findChildren<Text*>())
            if (text->text().startsWith("STEP ")) lefts.insert(text->mapTo(&hub, QPoint(0, 0)).x());
        lefts.insert(flow->stepContent()->mapTo(&hub, QPoint(0, 0)).x());
        buttonRights.insert(flow->mainButton()->mapTo(&hub, QPoint(flow->mainButton()->width(), 0)).x());
    }
    EXPECT_EQ(lefts.size(), 1u) << *lefts.begin() << " to " << *lefts.rbegin();
    EXPECT_EQ(buttonRights.size(), 1u);
    EXPECT_EQ(*lefts.begin() + 640, *buttonRights.begin()) << "the footer's button ends where the column does";
}

// "Save keys" disables itself (its fields empty at once): the focus it held goes on to what there is to
// do next, never to the first card of the window, where a Space would switch to Private and start the
// model's download. With both keys saved that is Continue; with one, the field of the other.
TEST_F(Onboarding, SavingTheKeysMovesTheFocusOnToWhatIsLeftToDo) {
    services.keychainSet = [held = heldKeys](const std::string& account, const std::string& value) {
        (*held)[account] = value;
        return true;
    };
    *granted = false;
    for (const bool both : {true, false}) {
        keys.clear();
        HubState state;
        HubView hub(services, state, [](HubServices& s, QWidget* parent) { return new OnboardingView(s, parent); });
        hub.resize(920, 620);
        hub.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&hub));
        auto* flow = dynamic_cast<OnboardingView*>(hub.onboarding());
        auto* fields = flow->findChild<KeyFields*>();
        ASSERT_NE(fields, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !fields->busy(); }));
        QTest::keyClicks(fields->groqField()->lineEdit(), "gsk-1");
        if (both) QTest::keyClicks(fields->anthropicField()->lineEdit(), "sk-ant-1");
        std::vector<QWidget*> focused;
        const auto watch = QObject::connect(qApp, &QApplication::focusChanged, [&](QWidget*, QWidget* now) { focused.push_back(now); });
        hub.setAttribute(Qt::WA_KeyboardFocusChange);
        fields->saveButton()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(fields->saveButton(), Qt::Key_Space);
        QWidget* expected = both ? static_cast<QWidget*>(flow->mainButton()) : fields->anthropicField()->lineEdit();
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == expected; }, 3000))
            << (both ? "both keys" : "one key") << ": the focus is on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
        QObject::disconnect(watch);
        for (QWidget* w : focused) EXPECT_EQ(qobject_cast<SelectCard*>(w), nullptr) << "a card took the focus on the way";
        EXPECT_EQ(flow->mainButton()->isEnabled(), both);
    }
}

// The first step, taller than the window with the cloud set-up, scrolls to its end and no further; a step
// that fits shows no scroll bar.
TEST_F(Onboarding, AStepScrollsToItsEndAndNoFurther) {
    for (const auto& [step, privateMode] : {std::pair{0, false}, std::pair{0, true}, std::pair{5, false}}) {
        prefs.setPrivateMode(privateMode);
        HubState state;
        HubView hub(services, state,
                    [step = step](HubServices& s, QWidget* parent) { return new OnboardingView(s, step, parent); });
        hub.resize(920, 620);
        hub.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&hub));
        QTest::qWait(50);
        auto* area = hub.onboarding()->findChild<QScrollArea*>();
        ASSERT_NE(area, nullptr);
        QWidget* sheet = area->widget();
        const int needed = sheet->heightForWidth(sheet->width());
        QTest::qWaitFor([&] { return area->verticalScrollBar()->maximum() == std::max(0, needed - area->viewport()->height()); },
                        testwait::kHangBoundMs);
        EXPECT_EQ(area->verticalScrollBar()->maximum(), std::max(0, needed - area->viewport()->height()))
            << "step " << step << (privateMode ? ", Private" : ", Cloud");
    }
}

// A short step leaves the window's own background below it, in either appearance: no part of the flow fills
// itself with the palette (a scroll area sets that on the widget it holds), which would show as a band of
// another colour wherever the palette differs from the theme.
TEST_F(Onboarding, AShortStepShowsTheWindowBackgroundBelowIt) {
    HubState state;
    for (bool dark : {false, true}) {
        HubView hub(services, state, [](HubServices& s, QWidget* parent) { return new OnboardingView(s, 1, parent); });
        QPalette odd = hub.palette();
        odd.setColor(QPalette::Window, Qt::red);
        hub.onboarding()->setPalette(odd);
        const QImage image = renderToImage(hub, QSize(920, 620), dark);
        for (int y : {350, 450, 500}) EXPECT_EQ(image.pixel(460, y), Theme::bg.resolve(dark).rgb()) << dark << " " << y;
    }
}

TEST_F(Onboarding, ClickedThroughItIsRecordedInTheSettingsFileAndTheMainWindowShowsHome) {
    HubState state;
    state.setPage(HubPage::settings);  // "Settings…" during onboarding still shows onboarding
    HubView hub(services, state, [](HubServices& s, QWidget* parent) { return new OnboardingView(s, parent); });
    hub.resize(920, 620);
    hub.show();
    QPointer<OnboardingView> flow = dynamic_cast<OnboardingView*>(hub.onboarding());
    ASSERT_TRUE(flow);
    EXPECT_EQ(hub.page(), nullptr);
    // Return works the main button from anywhere in the flow but the practice box, while it is enabled.
    QTest::keyClick(flow, Qt::Key_Return);
    EXPECT_EQ(flow->step(), 0) << "Cloud with no keys holds the first step";
    prefs.setPrivateMode(true);
    QTest::keyClick(flow, Qt::Key_Return);
    EXPECT_EQ(flow->step(), 1);
    for (int step = 1; step < OnboardingView::last; ++step) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return flow->mainButton()->isEnabled(); }, 2500))
            << "step " << step << ": " << flow->blocker().value_or("").toStdString();
        QTest::mouseClick(flow->mainButton(), Qt::LeftButton);
        EXPECT_EQ(flow->step(), step + 1);
    }
    EXPECT_FALSE(QSettings(settingsFile, QSettings::IniFormat).value("onboarded").toBool());
    QTest::mouseClick(flow->mainButton(), Qt::LeftButton);

    EXPECT_TRUE(QSettings(settingsFile, QSettings::IniFormat).value("onboarded").toBool());
    EXPECT_TRUE(QTest::qWaitFor([&] { return flow.isNull(); }, 1000)) << "the flow goes once finished";
    EXPECT_NE(hub.page(), nullptr);
    EXPECT_EQ(recorder->calls.back(), "cancel");
    EXPECT_FALSE(recorder->recording);
}

}  // namespace
