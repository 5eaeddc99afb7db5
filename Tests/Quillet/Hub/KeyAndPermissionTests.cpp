// The provider key fields over a fake keyring, and the permission rows over a fake probe.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <iterator>
#include <optional>

#include "Quillet/Hub/DesktopLaunch.h"
#include "Quillet/Hub/KeyFields.h"
#include "Quillet/Hub/PermissionProbe.h"
#include "Quillet/Hub/PermissionRows.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/Text.h"
#include "RowsFixture.h"
#include "Support/HangBound.h"
#include "Support/TempFolder.h"

namespace {

using rows::RowsTest;

bool answered(KeyFields& fields) {
    return QTest::qWaitFor([&] { return !fields.busy(); }, 5000);
}

void type(AppField* field, const QString& text) { QTest::keyClicks(field->lineEdit(), text); }

QStringList texts(const QWidget& w) {
    QStringList out;
    for (const Text* t : w.findChildren<Text*>())
        if (t->isVisibleTo(&w)) out << t->text();
    return out;
}

TEST_F(RowsTest, SaveKeysIsOfferedOnlyForTypedKeys) {
    KeyFields fields(services);
    ASSERT_TRUE(answered(fields));
    EXPECT_FALSE(fields.saveButton()->isEnabled());
    type(fields.anthropicField(), "s");
    EXPECT_TRUE(fields.saveButton()->isEnabled());
    fields.anthropicField()->lineEdit()->clear();
    type(fields.groqField(), "g");
    EXPECT_TRUE(fields.saveButton()->isEnabled());
    EXPECT_EQ(fields.groqField()->lineEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(fields.groqField()->lineEdit()->placeholderText(), "Paste your key");
    EXPECT_TRUE(texts(fields).contains("Stored in your system keyring."));
}

TEST_F(RowsTest, SavingOneKeyLeavesTheOtherAndNeverShowsItBack) {
    keyring["anthropic"] = "sk-ant-old";
    KeyFields fields(services);
    ASSERT_TRUE(answered(fields));
    EXPECT_EQ(fields.saved(), (KeyFields::Held{.groq = false, .anthropic = true}));
    EXPECT_EQ(fields.anthropicField()->lineEdit()->placeholderText(), "Paste a new key to replace it");
    EXPECT_TRUE(fields.anthropicField()->text().isEmpty());

    type(fields.groqField(), "  gsk_secret123 ");
    // Neither the screen nor assistive technologies get the key.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(fields.groqField()->lineEdit());
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->text(QAccessible::Value).contains("secret"));
    EXPECT_EQ(a->text(QAccessible::Name), "Groq, for speech to text");
    EXPECT_FALSE(fields.groqField()->lineEdit()->displayText().contains("secret"));

    fields.saveButton()->click();
    ASSERT_TRUE(answered(fields));
    EXPECT_TRUE(fields.groqField()->text().isEmpty()) << "emptied once the keyring took it";
    EXPECT_EQ(keyring["groq"], "gsk_secret123");
    EXPECT_EQ(keyring["anthropic"], "sk-ant-old");
    EXPECT_EQ(keyringWrites, std::vector<std::string>{"groq"});
    EXPECT_EQ(fields.saved(), (KeyFields::Held{.groq = true, .anthropic = true}));
    EXPECT_EQ(fields.groqField()->lineEdit()->placeholderText(), "Paste a new key to replace it");
    EXPECT_EQ(texts(fields).count("Saved"), 2);
    EXPECT_FALSE(fields.saveButton()->isEnabled());
    // Nothing of it went to the settings file.
    EXPECT_EQ(readFile(folder / "Quillet.conf").find("secret"), std::string::npos);
}

TEST_F(RowsTest, AKeyOfOnlySpacesRemovesTheStoredOne) {
    keyring["groq"] = "gsk_old";
    KeyFields fields(services);
    ASSERT_TRUE(answered(fields));
    type(fields.groqField(), "   ");
    fields.saveButton()->click();
    ASSERT_TRUE(answered(fields));
    EXPECT_FALSE(keyring.count("groq"));
    EXPECT_EQ(fields.saved(), (KeyFields::Held{.groq = false, .anthropic = false}));
    EXPECT_EQ(fields.groqField()->lineEdit()->placeholderText(), "Paste your key");
    EXPECT_FALSE(texts(fields).contains("Saved"));
}

// A key the keyring did not take stays in its field, which says why in one sentence; the next save asks the
// keyring again. Keys it took are emptied and marked.
TEST_F(RowsTest, AKeyTheKeyringDidNotTakeStaysTypedAndSaysWhy) {
    using Problem = Keychain::Problem;
    struct Case {
        Problem problem;
        const char* reason;
    } cases[] = {
        {Problem::noService,
         "there's no keyring service on this desktop (such as GNOME Keyring or KWallet) to keep it in."},
        {Problem::locked, "your keyring is locked. Unlock it and try again."},
        {Problem::refused, "the keyring refused it. Try again and allow it when the keyring asks."},
    };
    std::atomic<int> refusing{-1};  // the case whose problem the keyring answers for Groq; -1: it takes all
    std::atomic<bool> refuseBoth{false};
    const auto fakeSet = services.keychainSet;
    services.keychainSet = [&](const std::string& account, const std::string& value) -> Keychain::Answer {
        if (refusing >= 0 && (account == "groq" || refuseBoth)) return cases[refusing].problem;
        return fakeSet(account, value);
    };
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].reason);
        keyring.clear();
        KeyFields fields(services);
        ASSERT_TRUE(answered(fields));
        refusing = i;
        refuseBoth = false;
        type(fields.groqField(), "gsk_kept");
        type(fields.anthropicField(), "sk-ant-taken");
        fields.saveButton()->click();
        ASSERT_TRUE(answered(fields));
        EXPECT_EQ(fields.groqField()->text(), "gsk_kept");
        EXPECT_TRUE(fields.anthropicField()->text().isEmpty());
        EXPECT_EQ(fields.saved(), (KeyFields::Held{.groq = false, .anthropic = true}));
        EXPECT_EQ(fields.groqField()->error(), QString("Couldn't save this key: ") + cases[i].reason);
        EXPECT_EQ(fields.anthropicField()->error(), std::nullopt);
        EXPECT_TRUE(fields.saveButton()->isEnabled()) << "to try again";

        // Both refused: one sentence.
        refuseBoth = true;
        type(fields.anthropicField(), "sk-ant-new");
        fields.saveButton()->click();
        ASSERT_TRUE(answered(fields));
        EXPECT_EQ(fields.groqField()->error(), QString("Couldn't save the keys: ") + cases[i].reason);
        EXPECT_EQ(fields.anthropicField()->error(), QString());
        EXPECT_EQ(fields.anthropicField()->text(), "sk-ant-new");
        EXPECT_EQ(keyring["anthropic"], "sk-ant-taken");

        // Asked again, it takes them.
        refusing = -1;
        fields.saveButton()->click();
        ASSERT_TRUE(answered(fields));
        EXPECT_TRUE(fields.groqField()->text().isEmpty());
        EXPECT_EQ(fields.groqField()->error(), std::nullopt);
        EXPECT_EQ(fields.anthropicField()->error(), std::nullopt);
        EXPECT_EQ(keyring["groq"], "gsk_kept");
        EXPECT_EQ(keyring["anthropic"], "sk-ant-new");
        EXPECT_EQ(fields.saved(), (KeyFields::Held{.groq = true, .anthropic = true}));
    }
}

// A key is one line of at most 256 characters: a longer paste (a megabyte, one whose end would be cut at a
// space, one that is too long only for its emoji) is refused whole, saying so, and nothing of it is kept to
// be stored; a paste of two lines is refused for its line break. A key of the longest length is stored
// whole.
TEST_F(RowsTest, AKeyLongerThanAKeyCanBeOrOfTwoLinesIsRefusedNotCut) {
    KeyFields fields(services);
    ASSERT_TRUE(answered(fields));
    QLineEdit* edit = fields.groqField()->lineEdit();
    const auto paste = [&](const QString& text) {
        edit->clear();
        QApplication::clipboard()->setText(text);
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    };
    const QString tooLong = "That's longer than a key can be (at most 256 characters). Paste the key alone.";
    const QString thumb = QString::fromUtf8("\U0001F44D\U0001F3FD");
    struct Case {
        const char* name;
        QString pasted;
        std::optional<QString> refusal;  // refused whole at the field
        std::optional<QString> error;    // taken, and refused when saved
    } cases[] = {
        {"a megabyte", QString(1 << 20, u'k'), tooLong, std::nullopt},
        {"one character too many", QString(257, u'k'), tooLong, std::nullopt},
        {"a cut would end at a space", QString(256, u'k') + " " + QString(40, u'k'), tooLong, std::nullopt},
        {"a key and emoji", "gsk_" + thumb.repeated(300), tooLong, std::nullopt},
        {"two lines", "gsk_first\ngsk_second", std::nullopt,
         "A key is one line, and this has a line break in it. Paste the key alone."},
        {"the longest key", QString(256, u'k'), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keyringWrites.clear();
        keyring.erase("groq");
        paste(c.pasted);
        EXPECT_EQ(fields.groqField()->refusal(), c.refusal);
        EXPECT_EQ(fields.groqField()->error(), c.error);
        EXPECT_EQ(edit->text(), c.refusal ? QString() : c.pasted) << "taken whole or not at all";
        EXPECT_EQ(fields.saveButton()->isEnabled(), !c.refusal && !c.error);
        fields.saveButton()->click();
        ASSERT_TRUE(answered(fields));
        if (c.refusal || c.error) {
            EXPECT_TRUE(keyringWrites.empty());
            EXPECT_FALSE(fields.saved().groq) << "never said to be saved";
        } else {
            EXPECT_EQ(keyring["groq"], c.pasted.toStdString());
        }
    }
}

// The two links show the same words; a screen reader hears whose key each one gets.
TEST_F(RowsTest, GetAKeyOpensTheProvidersKeyPagesAndIsNamedByTheProvider) {
    KeyFields fields(services);
    ASSERT_TRUE(answered(fields));  // the keyring's read runs on a worker over this fixture's keyring
    std::vector<QAbstractButton*> links;
    for (auto* b : fields.findChildren<QAbstractButton*>())
        if (b->text() == "Get a key") links.push_back(b);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(links[0])->text(QAccessible::Name), "Get a key from Groq");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(links[1])->text(QAccessible::Name), "Get a key from Anthropic");
    for (auto* l : links) l->click();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].toString(), "https://console.groq.com/keys");
    EXPECT_EQ(opened[1].toString(), "https://console.anthropic.com/settings/keys");
}

// A probe whose answers the test sets; each question counts its calls.
struct Answers {
    std::mutex mutex;
    PermissionProbe::Access mic, keyboard;
    std::atomic<int> starts{0};
    bool settings = false;
};

std::shared_ptr<PermissionProbe> fakeProbe(const std::shared_ptr<Answers>& a) {
    PermissionProbe::Questions q;
    q.microphone = [a] { std::lock_guard l(a->mutex); return a->mic; };
    q.keyboard = [a] { std::lock_guard l(a->mutex); return a->keyboard; };
    q.openSoundSettings = [a] { return a->settings; };
    q.startKeyboard = [a] { ++a->starts; };
    return std::make_shared<PermissionProbe>(std::move(q));
}

TEST_F(RowsTest, PermissionRowsTurnAllowedWithinATickOfTheProbeChanging) {
    auto a = std::make_shared<Answers>();
    a->mic = {false, "No microphone is connected."};
    a->keyboard = {false, "Needs an X11 session or XWayland; none was found."};
    services.permissions = fakeProbe(a);
    PermissionRows rows(services);
    rows.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return services.permissions->known(); }, testwait::kHangBoundMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return texts(rows).contains("No microphone is connected."); },
                                testwait::kHangBoundMs));
    QStringList shown = texts(rows);
    EXPECT_TRUE(shown.contains("No microphone is connected."));
    EXPECT_TRUE(shown.contains("Needs an X11 session or XWayland; none was found."));
    EXPECT_FALSE(shown.contains("Allowed"));
    auto buttons = rows.findChildren<AppButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_TRUE(buttons[0]->isVisibleTo(&rows));

    // No sound settings to open: the row says what to do instead.
    buttons[0]->click();
    EXPECT_TRUE(texts(rows).contains("Connect a microphone, then choose it in your desktop's sound settings."));
    // The keyboard row's fix starts the listener.
    buttons[1]->click();
    EXPECT_EQ(a->starts.load(), 1);

    {
        std::lock_guard l(a->mutex);
        a->mic = {true, {}};
        a->keyboard = {true, {}};
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return texts(rows).count("Allowed") == 2; }, 3000));
    shown = texts(rows);
    EXPECT_TRUE(shown.contains("To hear you."));
    EXPECT_TRUE(shown.contains("To notice your shortcut and paste into other apps."));
    EXPECT_FALSE(buttons[0]->isVisibleTo(&rows));
    EXPECT_FALSE(buttons[1]->isVisibleTo(&rows));
}

// The desktop's sound settings and link opener get no secret of this process.
TEST(DesktopLaunch, AProgramStartedFromTheWindowGetsTheEnvironmentWithoutTheSecrets) {
    TempFolder scratch;
    const QString seen = QString::fromStdString((scratch.path() / "environment.txt").string());
    setenv("TAVRO_INVITE", "INVITE-CODE", 1);
    setenv("HF_TOKEN", "hf_secret", 1);
    const bool started = launchDetached("/bin/sh", {"-c", "env > \"$0.part\" && mv \"$0.part\" \"$0\"", seen});
    unsetenv("TAVRO_INVITE");
    unsetenv("HF_TOKEN");
    ASSERT_TRUE(started);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(seen), 5000);
    const std::string environment = readFile(seen.toStdString());
    EXPECT_NE(environment.find("PATH="), std::string::npos) << environment;
    for (const char* secret : {"INVITE-CODE", "hf_secret"}) EXPECT_EQ(environment.find(secret), std::string::npos) << secret;
}

TEST(PermissionProbe, TheDesktopProbeWithoutADisplayOrSoundServerSaysWhy) {
    // This test process has no display and no sound server (see the test's environment).
    auto probe = PermissionProbe::desktop([] { return false; }, [] {});
    probe->refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe->known(); }, 10000));
    EXPECT_FALSE(probe->keyboard().granted);
    EXPECT_EQ(probe->keyboard().reason, "Needs an X11 session or XWayland; none was found.");
    EXPECT_FALSE(probe->microphone().granted);
    EXPECT_EQ(probe->microphone().reason, "No sound server is running.");
}

}  // namespace
