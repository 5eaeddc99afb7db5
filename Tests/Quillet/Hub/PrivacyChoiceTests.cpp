// The privacy choice, the cloud setup and the invite field over a scratch settings file, a model status
// the test drives, a keyring in memory and a relay on 127.0.0.1.
#include "Quillet/Hub/CloudSetup.h"
#include "Quillet/Hub/InviteField.h"
#include "Quillet/Hub/KeyFields.h"
#include "Quillet/Hub/PrivacyChoice.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QSettings>
#include <QTest>

#include "PrivacyTestSupport.h"
#include "Prefs/GatedSecretBackend.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/Banner.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Primitives/SelectCard.h"
#include "Quillet/Primitives/Switch.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Primitives/UnderlineTabs.h"

namespace {

using namespace HubTest;

// Adds to the hub's fixture a model status and a language-model answer that a test sets by hand.
// The callback put into `services` captures `this`, so the fixture must stay where it was built
// and outlive the views that use it; the tests declare it first, which destroys it last.
struct PrivacyFixture : HubFixture {
    std::shared_ptr<FakeModelStatus> model = std::make_shared<FakeModelStatus>();
    // Read afresh at each question, so a test can change the answer midway. Empty means there is
    // nothing to report.
    std::optional<std::string> lmProblem;
    // Counts the questions, so a test can tell a sentence that was kept from one asked for again.
    int lmAsked = 0;

    PrivacyFixture() {
        // The view gets the same object the test holds: values set through `model` are the ones
        // the view reads.
        services.modelStatus = model;
        services.cleanupProblem = [this] {
            ++lmAsked;
            return lmProblem;
        };
    }
};

// Shows a view at a fixed width and waits until it is on screen, so that the clicks and keys that
// follow meet a laid-out widget. A widget without a height for its width reports -1, and gets 600
// instead.
template <class View>
void showAt(View& view, int width = 720) {
    view.resize(width, view.heightForWidth(width) > 0 ? view.heightForWidth(width) : 600);
    view.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
}

// The messages of the banners shown inside `view`.
QStringList banners(const QWidget& view) {
    // `isVisibleTo` leaves out banners that are kept as children but hidden. The message is the
    // first Text found in a banner, so a shown banner must contain one.
    QStringList messages;
    for (Banner* banner : view.findChildren<Banner*>())
        if (banner->isVisibleTo(&view)) messages.append(banner->findChild<Text*>()->text());
    return messages;
}

// Sends real key presses, so the field reacts as it does to a user. Selecting everything first
// makes the new text replace what an earlier step left; an empty `text` would therefore change
// nothing.
void typeInto(AppField* field, const QString& text) {
    field->lineEdit()->setFocus();
    field->lineEdit()->selectAll();
    QTest::keyClicks(field->lineEdit(), text);
}

}  // namespace

// One view goes through a whole story: Cloud at first, Private picked, each state of the model, a
// failure with Retry, then Cloud again. The steps build on each other, as the running count in
// `prepared` shows: 1 after the pick, 2 after Retry, still 2 at the end.
TEST(PrivacyChoice, PickingPrivatePreparesTheModelAndShowsItsProgress) {
    PrivacyFixture hub;
    PrivacyChoice choice(hub.services);
    showAt(choice);
    EXPECT_TRUE(choice.findChild<SelectCard*>("Cloud")->selected());
    EXPECT_FALSE(choice.findChild<Switch*>("tidy")->isVisibleTo(&choice));
    EXPECT_EQ(choice.modelStatusText(), "");

    QTest::mouseClick(choice.findChild<SelectCard*>("Private"), Qt::LeftButton);
    EXPECT_TRUE(hub.prefs.privateMode());
    // A second Prefs over the same file shows that the choice reached the disk and not just the
    // object in memory.
    EXPECT_TRUE(Prefs(QString::fromStdString((hub.folder / "Quillet.conf").string())).privateMode());
    EXPECT_EQ(hub.model->prepared, 1);
    EXPECT_TRUE(choice.findChild<SelectCard*>("Private")->selected());
    EXPECT_FALSE(choice.findChild<SelectCard*>("Cloud")->selected());
    EXPECT_EQ(choice.modelStatusText(), "");  // nothing downloaded, nothing running

    // One state of the model and the sentence it must give. `problem`, `preparing` and `place`
    // have defaults, so a row that sets `preparing` has to spell out `nullptr` for the problem
    // before it.
    struct Step {
        std::optional<double> progress;
        bool loading, ready, downloaded;
        const char* text;
        const char* problem = nullptr;
        bool preparing = false;
        ModelStatus::PreparedPlace place = ModelStatus::PreparedPlace::modelFolder;
    };
    // Percentages are cut, not rounded: 0.29 * 100 is 28.999… in a double and shows 28%, 0.57
    // gives 56%, and 0.999 stays at 99% rather than claiming to be done. The 0.57 row also has
    // `loading` set, so progress goes before loading. For "ready", either `downloaded` or `ready`
    // is enough while nothing is loading and no problem is set.
    const Step steps[] = {
        {0.0, false, false, false, "Downloading the private speech model… 0%"},
        {0.29, false, false, false, "Downloading the private speech model… 28%"},
        {0.57, true, false, false, "Downloading the private speech model… 56%"},
        {0.999, false, false, false, "Downloading the private speech model… 99%"},
        {std::nullopt, true, false, true, "Getting the speech model ready. The first time takes about a minute."},
        {std::nullopt, true, false, true,
         "Preparing the speech model for this computer's processor. This takes a minute, once.", nullptr, true},
        {std::nullopt, true, false, true,
         "Preparing the speech model for this computer's processor. This takes a minute, once: it is kept in your "
         "cache folder, as the model's folder can't hold it.",
         nullptr, true, ModelStatus::PreparedPlace::cacheFolder},
        {std::nullopt, true, false, true,
         "Preparing the speech model for this computer's processor. This takes a minute, at every start: neither the "
         "model's folder nor your cache folder can hold it.",
         nullptr, true, ModelStatus::PreparedPlace::nowhere},
        {std::nullopt, true, false, true, "Getting the speech model ready. The first time takes about a minute."},
        {std::nullopt, false, false, true, "Private speech model ready"},
        {std::nullopt, false, true, false, "Private speech model ready"},
        // On disk but the last preparation failed: the failure shows, never "ready" above it.
        {std::nullopt, false, false, true, "", "Couldn't get the private speech model ready."},
        {std::nullopt, false, false, false, ""},
    };
    // Every value is written on each pass, so nothing carries over from the row before. The view
    // is told once, by `publish`, after the whole state is in place.
    for (const Step& s : steps) {
        hub.model->progressValue = s.progress;
        hub.model->loadingValue = s.loading;
        hub.model->preparingValue = s.preparing;
        hub.model->preparedPlaceValue = s.place;
        hub.model->readyValue = s.ready;
        hub.model->downloadedValue = s.downloaded;
        // A null `problem` has to become an empty optional, because a std::string can't be built
        // from a null pointer.
        hub.model->problemValue = s.problem ? std::optional<std::string>(s.problem) : std::nullopt;
        hub.model->publish();
        EXPECT_EQ(choice.modelStatusText(), s.text);
    }

    // The last row left no problem set, so there is nothing to retry yet.
    EXPECT_FALSE(choice.findChild<QPushButton*>("retryModel")->isVisibleTo(&choice));
    hub.model->problemValue = "Couldn't download the speech model. Check your connection and try again.";
    hub.model->publish();
    EXPECT_EQ(banners(choice), QStringList{"Couldn't download the speech model. Check your connection and try again."});
    // A failure is never a dead end: Retry prepares the model again, and hides while that runs.
    ASSERT_TRUE(choice.findChild<QPushButton*>("retryModel")->isVisibleTo(&choice));
    QTest::mouseClick(choice.findChild<QPushButton*>("retryModel"), Qt::LeftButton);
    EXPECT_EQ(hub.model->prepared, 2);
    // The problem is still set here, so it is the loading alone that hides Retry.
    hub.model->loadingValue = true;
    hub.model->publish();
    EXPECT_FALSE(choice.findChild<QPushButton*>("retryModel")->isVisibleTo(&choice));
    // Back to a failure at rest, the state in which Retry was shown above. The checks after the
    // Cloud click then show that leaving Private mode hides the banner and the button, although
    // the model still reports its problem.
    hub.model->loadingValue = false;
    hub.model->publish();

    QTest::mouseClick(choice.findChild<SelectCard*>("Cloud"), Qt::LeftButton);
    EXPECT_FALSE(hub.prefs.privateMode());
    EXPECT_EQ(banners(choice), QStringList{});
    EXPECT_FALSE(choice.findChild<Switch*>("tidy")->isVisibleTo(&choice));
    EXPECT_FALSE(choice.findChild<QPushButton*>("retryModel")->isVisibleTo(&choice));
    EXPECT_EQ(hub.model->prepared, 2);
}

// The Private card names the download the engine's catalogue gives for the model, not a fixed figure.
TEST(PrivacyChoice, ThePrivateCardSaysHowLargeTheDownloadIs) {
    PrivacyFixture hub;
    PrivacyChoice choice(hub.services);
    // Read without showing the view: the sentence is already there once the view is built.
    EXPECT_EQ(choice.findChild<SelectCard*>("Private")->detail(),
              "Everything happens on this computer and nothing is sent anywhere. Needs a one-time 1.6 GB download.");
}

// A single view is kept through all the cases, so this also checks that the box follows changes of
// the preferences while it is on screen.
TEST(PrivacyChoice, TheBoxSaysWhatLeavesThisComputerForEachChoice) {
    PrivacyFixture hub;
    PrivacyChoice choice(hub.services);
    showAt(choice);
    struct Case {
        bool privateMode;
        CloudSource source;
        bool inviteInEnvironment;
        QStringList lines;
    };
    // Shared by two cases: with the invite in the environment, a stored choice of own keys must
    // read word for word like the hosted source.
    const QStringList relay{"Your recording goes through the Tavro server to Groq, which turns it into text.",
                            "That text goes through the Tavro server to Anthropic, which tidies it.",
                            "The Tavro server keeps nothing. Tavro never reads your screen."};
    const Case cases[] = {
        {true, CloudSource::hosted, false,
         {"Your voice is turned into text on this computer, by a copy of Whisper downloaded once.",
          "Text is tidied on this computer.", "Nothing you say is sent anywhere."}},
        // TAVRO_INVITE sends every request through the relay, whatever source is chosen.
        {false, CloudSource::own, true, relay},
        {false, CloudSource::hosted, false, relay},
        {false, CloudSource::own, false,
         {"Your recording is sent to Groq, which turns it into text.", "That text is sent to Anthropic, which tidies it.",
          "Both use your own accounts. Tavro never reads your screen."}},
    };
    // The environment's answer is replaced before the preferences are set, so a reading set off by
    // a preference already sees the new one. Each case also differs from the one before in the
    // mode or the source, never in the environment alone.
    for (const Case& c : cases) {
        hub.services.inviteFromEnvironment = [&c] { return c.inviteInEnvironment; };
        hub.prefs.setPrivateMode(c.privateMode);
        hub.prefs.setCloudSource(c.source);
        EXPECT_EQ(choice.leavingLines(), c.lines);
        // What is painted, and what assistive technologies read as one element.
        QStringList painted;
        // Collects the expected lines that are really visible. Comparing the lists as a whole
        // catches a line that is missing, doubled or out of order.
        for (Text* text : choice.findChildren<Text*>())
            if (c.lines.contains(text->text()) && text->isVisibleTo(&choice)) painted.append(text->text());
        EXPECT_EQ(painted, c.lines);
        const QWidget* box = nullptr;
        // The box is found by the start of its accessible name, which must hold the heading and
        // all the lines joined by spaces.
        for (QWidget* w : choice.findChildren<QWidget*>())
            if (w->accessibleName().startsWith("WHAT LEAVES THIS COMPUTER:")) box = w;
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->accessibleName(), "WHAT LEAVES THIS COMPUTER: " + c.lines.join(' '));
    }
}

// Two things are kept apart here: `problem()`, the answer last taken from the language model, and
// the banner, which shows that answer while the tidy switch is on.
TEST(PrivacyChoice, TheTidySwitchAndTheLanguageModelsSentence) {
    PrivacyFixture hub;
    hub.prefs.setPrivateMode(true);
    hub.lmProblem = "The local language model isn't running, so text is tidied by rules.";
    PrivacyChoice choice(hub.services);
    showAt(choice);
    EXPECT_EQ(hub.lmAsked, 1);  // taken when shown
    // The answer is held although no banner shows it yet, so turning the switch on can show it
    // without asking again.
    EXPECT_EQ(choice.problem(), QString::fromStdString(*hub.lmProblem));
    EXPECT_EQ(banners(choice), QStringList{});  // the switch is off

    QTest::mouseClick(choice.findChild<Switch*>("tidy"), Qt::LeftButton);
    EXPECT_TRUE(hub.prefs.privateTidyAI());
    EXPECT_TRUE(Prefs(QString::fromStdString((hub.folder / "Quillet.conf").string())).privateTidyAI());
    EXPECT_EQ(banners(choice), QStringList{QString::fromStdString(*hub.lmProblem)});
    const auto notes = choice.findChildren<Text*>();
    // Just the start of the note is compared, and it must be visible: a hidden note with the right
    // words doesn't count.
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](Text* t) {
        return t->isVisibleTo(&choice) && t->text().startsWith("Fixes more, but the local language model");
    }));

    // Kept until a card is picked: turning the switch or showing again asks nothing new.
    hub.lmProblem.reset();
    // Off and on again, so the switch ends up on. The empty banner list further down then comes
    // from the new answer and not from a switch that is off.
    QTest::mouseClick(choice.findChild<Switch*>("tidy"), Qt::LeftButton);
    QTest::mouseClick(choice.findChild<Switch*>("tidy"), Qt::LeftButton);
    choice.hide();
    choice.show();
    EXPECT_EQ(hub.lmAsked, 1);
    // Private is already the chosen card; picking it again still asks, and so the sentence goes
    // once the cause is gone.
    QTest::mouseClick(choice.findChild<SelectCard*>("Private"), Qt::LeftButton);
    EXPECT_EQ(hub.lmAsked, 2);
    EXPECT_EQ(choice.problem(), std::nullopt);
    EXPECT_EQ(banners(choice), QStringList{});

    // In Cloud mode nothing is asked.
    QTest::mouseClick(choice.findChild<SelectCard*>("Cloud"), Qt::LeftButton);
    // A refresh by hand is tried as well, since showing and picking are not the only ways to reach
    // the question.
    choice.refresh();
    EXPECT_EQ(hub.lmAsked, 2);
}

// Checks both directions: the stored source decides which tab and page open, and a click on a tab
// stores the source.
TEST(CloudSetup, TheTabIsTheCloudSource) {
    PrivacyFixture hub;
    struct Case {
        CloudSource stored;
        const char* tab;
    };
    // The hosted case must stay last: the view built after the loop relies on finding that source
    // stored.
    for (const Case& c : {Case{CloudSource::own, "My own keys"}, Case{CloudSource::hosted, "Invite code"}}) {
        hub.prefs.setCloudSource(c.stored);
        CloudSetup setup(hub.services);
        showAt(setup);
        EXPECT_EQ(setup.tab(), c.tab);
        EXPECT_EQ(setup.findChild<UnderlineTabs*>("tabs")->selection(), c.tab);
        // Opening the view must leave the stored source as it was.
        EXPECT_EQ(hub.prefs.cloudSource(), c.stored);
        // One page is there at a time: the invite field for `hosted`, the key fields for `own`,
        // and null for the other.
        EXPECT_EQ(current<InviteField>(setup) != nullptr, c.stored == CloudSource::hosted);
        EXPECT_EQ(current<KeyFields>(setup) != nullptr, c.stored == CloudSource::own);
    }

    CloudSetup setup(hub.services);  // "hosted" from the last case
    showAt(setup);
    // The tab's button is looked up inside the tabs by its label, so the label is part of what is
    // tested.
    QTest::mouseClick(setup.findChild<UnderlineTabs*>("tabs")->findChild<KitButton*>("My own keys"), Qt::LeftButton);
    EXPECT_EQ(hub.prefs.cloudSource(), CloudSource::own);
    EXPECT_EQ(Prefs(QString::fromStdString((hub.folder / "Quillet.conf").string())).cloudSource(), CloudSource::own);
    EXPECT_EQ(current<InviteField>(setup), nullptr);
    ASSERT_NE(current<KeyFields>(setup), nullptr);
    QTest::mouseClick(setup.findChild<UnderlineTabs*>("tabs")->findChild<KitButton*>("Invite code"), Qt::LeftButton);
    EXPECT_EQ(hub.prefs.cloudSource(), CloudSource::hosted);
    EXPECT_NE(current<InviteField>(setup), nullptr);
}

// No stored choice, a "groq" key in a keyring that answers late: until it answers no tab is shown as
// chosen and nothing is written; its answer selects "My own keys" without storing it as the user's choice.
// A tab the user picks meanwhile stands, with what was typed into it, once the answer comes.
TEST(CloudSetup, ASlowKeyringIsWaitedForAndWhatTheUserChoseMeanwhileStands) {
    // Both passes start from a fresh fixture and a closed keyring, and differ in whether the user
    // acts before the keyring answers.
    for (const bool picked : {false, true}) {
        SCOPED_TRACE(picked ? "the invite tab picked meanwhile" : "nothing picked");
        PrivacyFixture hub;
        auto items = std::make_shared<MemorySecretBackend>();
        items->put(Keychain::service, "groq", "gsk_test");
        // The gate holds back the answers of the keyring behind it until `open()`, which makes the
        // waiting state last as long as the checks need.
        auto gated = std::make_shared<GatedSecretBackend>(items);
        Keychain::Client slow(gated);
        const QString file = QString::fromStdString((hub.folder / (picked ? "picked.conf" : "waited.conf")).string());
        // These Prefs read through the slow keyring and a file of their own, so the fixture's
        // `prefs` play no part here. The services are built over them for the same reason.
        Prefs prefs(file, slow);
        HubServices services(prefs, hub.store);
        hub.useFakes(services);
        CloudSetup setup(services);
        showAt(setup);
        EXPECT_EQ(setup.tab(), "");
        EXPECT_EQ(setup.findChild<UnderlineTabs*>("tabs")->selection(), "");
        ASSERT_NE(current<Text>(setup, "waiting"), nullptr);
        EXPECT_EQ(current<Text>(setup, "waiting")->text(), "Looking in your keyring for keys you saved…");
        // While the view waits there is no field that could be named as missing.
        EXPECT_EQ(setup.missingField(), nullptr);
        if (picked) {
            QTest::mouseClick(setup.findChild<UnderlineTabs*>("tabs")->findChild<KitButton*>("Invite code"), Qt::LeftButton);
            ASSERT_NE(current<InviteField>(setup), nullptr);
            EXPECT_EQ(current<Text>(setup, "waiting"), nullptr);
            // A half-typed code is the thing at risk: a page built anew when the keyring answers
            // would come up empty.
            typeInto(current<InviteField>(setup)->field(), "HALF-TYP");
        }

        gated->open();
        ASSERT_TRUE(pumpUntil([&] { return prefs.cloudSourceSettled(); }));
        // Events run a little longer after the source has settled, so that a late change to the
        // view would happen before the checks and not after them.
        pumpFor(std::chrono::milliseconds(50));
        if (picked) {
            EXPECT_EQ(setup.tab(), "Invite code");
            ASSERT_NE(current<InviteField>(setup), nullptr);
            EXPECT_EQ(current<InviteField>(setup)->field()->lineEdit()->text(), "HALF-TYP");
            EXPECT_EQ(prefs.cloudSource(), CloudSource::hosted);
            // The file is read directly, since `cloudSource()` gives a value whether it was stored
            // or worked out. Here the user picked, so the key must be there; in the other pass the
            // source is `own` and the key must be absent.
            EXPECT_TRUE(QSettings(file, QSettings::IniFormat).contains("cloudSource"));
        } else {
            EXPECT_EQ(setup.tab(), "My own keys");
            EXPECT_EQ(setup.findChild<UnderlineTabs*>("tabs")->selection(), "My own keys");
            EXPECT_NE(current<KeyFields>(setup), nullptr);
            EXPECT_EQ(prefs.cloudSource(), CloudSource::own);
            EXPECT_FALSE(QSettings(file, QSettings::IniFormat).contains("cloudSource")) << "stored as if chosen";
        }
    }
}

// Follows one code from the keys typed to the keyring: " abcd-efgh " goes to the relay as
// "ABCD-EFGH" and is stored in that form once the relay has accepted it.
TEST(InviteField, AnAcceptedCodeIsStoredTrimmedAndUpperCased) {
    PrivacyFixture hub;
    MemoryKeyring keyring;
    keyring.install(hub.services);
    LoopbackRelay relay(hub.services);
    relay.server.script({LoopbackHttp::json(200, R"({"name":"Sam"})")});

    InviteField invite(hub.services);
    showAt(invite);
    EXPECT_FALSE(invite.saved());
    EXPECT_EQ(invite.field()->lineEdit()->placeholderText(), "ABCD-EFGH");
    EXPECT_FALSE(invite.findChild<QPushButton*>("check")->isEnabled());
    // With the blanks trimmed nothing is left, so there is no code to check.
    typeInto(invite.field(), " \t ");
    EXPECT_FALSE(invite.findChild<QPushButton*>("check")->isEnabled());
    typeInto(invite.field(), " abcd-efgh ");
    EXPECT_TRUE(invite.findChild<QPushButton*>("check")->isEnabled());

    QTest::mouseClick(invite.findChild<QPushButton*>("check"), Qt::LeftButton);
    // The check runs in the background and needs the event loop. `checking()` is already true when
    // the click returns, so this wait can't end before the check has begun.
    ASSERT_TRUE(pumpUntil([&] { return !invite.checking(); }));
    const auto seen = relay.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/relay/v1/check");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer ABCD-EFGH");
    // The whole map is compared, so anything else written to the keyring would fail too.
    EXPECT_EQ(keyring.items, (std::map<std::string, std::string>{{"invite", "ABCD-EFGH"}}));
    EXPECT_TRUE(invite.saved());
    EXPECT_EQ(invite.statusText(), "You're in, Sam. Cloud mode is ready.");
    // After a success the field is emptied and its placeholder speaks of replacing the code, as
    // one is now saved.
    EXPECT_EQ(invite.field()->text(), "");
    EXPECT_EQ(invite.field()->lineEdit()->placeholderText(), "Enter a new code to replace yours");
    EXPECT_EQ(invite.field()->error(), std::nullopt);

    // A new view knows a code is saved, once the keyring has answered off the main thread.
    InviteField again(hub.services);
    EXPECT_TRUE(pumpUntil([&] { return again.saved(); }));
    showAt(again);
    // The name came with the relay's reply to the first view. The new view has just the stored
    // code to go by, so its sentence is the general one.
    EXPECT_EQ(again.statusText(), "Invite code saved");
}

// A new code replaces the stored one when the relay accepts it; a refusal or a lost connection
// must change neither the keyring nor the message of the last success.
TEST(InviteField, ARefusedOrFailedCheckShowsWhyAndKeepsWhatWasStored) {
    PrivacyFixture hub;
    MemoryKeyring keyring;
    keyring.items["invite"] = "OLD-CODE";
    keyring.install(hub.services);
    LoopbackRelay relay(hub.services);
    // The replies are used in order: the first accepts "good-one", the second refuses
    // "wrong-code". The offline case needs none.
    relay.server.script({LoopbackHttp::json(200, R"({"name":"Sam"})"),
                         LoopbackHttp::json(401, R"({"error":"That invite code isn't valid."})")});
    InviteField invite(hub.services);
    showAt(invite);

    typeInto(invite.field(), "good-one");
    QTest::keyClick(invite.field()->lineEdit(), Qt::Key_Return);  // Return checks it too
    ASSERT_TRUE(pumpUntil([&] { return invite.status().has_value(); }));
    EXPECT_EQ(keyring.items["invite"], "GOOD-ONE");

    struct Case {
        bool offline;
        const char* error;
    };
    // The offline case comes last because the relay isn't brought back afterwards. A refusal shows
    // the relay's own words from the reply, while an unreachable relay gets a sentence from the
    // program.
    for (const Case& c : {Case{false, "That invite code isn't valid."}, Case{true, "Couldn't reach Tavro Cloud."}}) {
        if (c.offline) relay.goOffline();
        typeInto(invite.field(), "wrong-code");
        QTest::keyClick(invite.field()->lineEdit(), Qt::Key_Return);
        ASSERT_TRUE(pumpUntil([&] { return !invite.checking(); }));
        EXPECT_EQ(invite.field()->error(), QString(c.error));
        EXPECT_EQ(invite.problem(), QString(c.error));
        EXPECT_EQ(keyring.items, (std::map<std::string, std::string>{{"invite", "GOOD-ONE"}}));
        EXPECT_EQ(invite.statusText(), "You're in, Sam. Cloud mode is ready.");  // the earlier success stays
        // The rejected text stays as it was typed, not in capitals, so the user can correct it.
        // The next pass replaces it, as `typeInto` selects everything first.
        EXPECT_EQ(invite.field()->text(), "wrong-code");
    }
}

// A code is never cut to fit: a megabyte pasted into the field is refused whole, saying so, and nothing is
// checked or stored; the button stays off.
TEST(InviteField, ACodeLongerThanACodeCanBeIsRefusedWhole) {
    PrivacyFixture hub;
    MemoryKeyring keyring;
    keyring.install(hub.services);
    LoopbackRelay relay(hub.services);
    InviteField invite(hub.services);
    showAt(invite);
    QLineEdit* edit = invite.field()->lineEdit();
    // The first paste is 1,048,576 characters. The second is 256 + 1 + 10 = 267, and its first 256
    // would pass as a code of the greatest length if the text were cut there.
    for (const QString& pasted : {QString(1 << 20, u'A'), QString(256, u'A') + " " + QString(10, u'B')}) {
        // Goes through the clipboard and Ctrl+V, the way a user's paste arrives, rather than
        // setting the text from code.
        QApplication::clipboard()->setText(pasted);
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(invite.field()->text(), "");
        EXPECT_EQ(invite.field()->refusal(),
                  QString("That's longer than an invite code can be (at most 256 characters). Paste the code alone."));
        EXPECT_FALSE(invite.findChild<QPushButton*>("check")->isEnabled());
        // Return is a second way to start a check, so a disabled button alone would not prove that
        // none starts.
        QTest::keyClick(edit, Qt::Key_Return);
        EXPECT_FALSE(invite.checking());
    }
    EXPECT_TRUE(relay.server.requests().empty());
    EXPECT_TRUE(keyring.items.empty());
}

TEST(InviteField, ShowsTheCheckWhileItRunsAndOutlivesNoView) {
    PrivacyFixture hub;
    MemoryKeyring keyring;
    keyring.install(hub.services);
    LoopbackRelay relay(hub.services);
    LoopbackHttp::Reply slow = LoopbackHttp::json(200, R"({"name":"Sam"})");
    // The delay keeps the check running long enough to look at the view and to ask a second time.
    slow.delay = std::chrono::milliseconds(300);
    relay.server.script({slow});

    // Held by pointer so that the test can destroy the view in the middle of a check.
    auto invite = std::make_unique<InviteField>(hub.services);
    showAt(*invite);
    typeInto(invite->field(), "abcd");
    QTest::mouseClick(invite->findChild<QPushButton*>("check"), Qt::LeftButton);
    // Looked at before any events are pumped: the view must show the check as soon as the click
    // returns.
    EXPECT_TRUE(invite->checking());
    EXPECT_EQ(invite->findChild<QPushButton*>("check")->text(), "Checking…");
    EXPECT_FALSE(invite->findChild<QPushButton*>("check")->isEnabled());
    // Called directly, because the button is disabled and a click would not get through.
    invite->check();  // a second press while checking asks nothing more
    ASSERT_TRUE(pumpUntil([&] { return !invite->checking(); }));
    EXPECT_EQ(invite->findChild<QPushButton*>("check")->text(), "Use code");
    EXPECT_EQ(relay.server.requests().size(), 1u);

    // Closed while the relay has not answered: the late answer touches nothing, and nothing is stored.
    keyring.items.clear();
    // The keyring was emptied just before, so anything found in it at the end can come only from
    // this second check.
    typeInto(invite->field(), "efgh");
    invite->check();
    invite.reset();
    // Gives the abandoned check time to finish. A handler still tied to the destroyed view would
    // run here, and a code stored regardless would show in the keyring.
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_TRUE(keyring.items.empty());
}
