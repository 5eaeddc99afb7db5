#include "Quillet/Prefs/Prefs.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <QCoreApplication>
#include <QSettings>
#include <QVariantMap>
#include <gtest/gtest.h>

#include "GatedSecretBackend.h"
#include "MemorySecretBackend.h"
#include "Quillet/Prefs/Keychain.h"
#include "ScratchHome.h"
#include "Support/EventLoop.h"
#include "Support/FullDisk.h"
#include "Support/HangBound.h"
#include "Support/TempFolder.h"

namespace fs = std::filesystem;

void PrintTo(const Shortcut& s, std::ostream* os) { *os << s.toJsonText(); }

namespace {

class PrefsTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("QUILLET_HOME");
        keychain = std::make_unique<Keychain::Client>(keys);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = ScratchHome::root() / "prefs" / info->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { unsetenv("QUILLET_HOME"); }

    QString path(const char* name) const { return QString::fromStdString((dir / name).string()); }

    // A copy of the file under a new name is parsed from disk afresh, as at the next launch; a second
    // QSettings on the same name in this process would share the first one's cache.
    QString relaunch(const QString& from) {
        const QString to = path(("launch" + std::to_string(++launches) + ".conf").c_str());
        fs::copy_file(from.toStdString(), to.toStdString());
        return to;
    }

    void writeText(const QString& file, const std::string& text) {
        std::ofstream(file.toStdString()) << text;
    }

    std::shared_ptr<MemorySecretBackend> keys = std::make_shared<MemorySecretBackend>();
    std::unique_ptr<Keychain::Client> keychain;  // what the settings ask for a Groq key
    fs::path dir;
    int launches = 0;
};

// An event loop for the keyring's answer, which comes back to the settings through it. Made in the tests
// that need one: another test checks what the settings do with no application object at all.
class EventLoop {
public:
    EventLoop() : app_(argc_, argv_) {}

private:
    int argc_ = 1;
    char name_[11] = "prefs-test";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication app_;
};

// Waits for the keyring's answer about the cloud source to reach the settings.
bool settled(const Prefs& prefs) { return pumpUntil([&] { return prefs.cloudSourceSettled(); }); }

const Shortcut kFnAlone{Shortcut::fn};
const Shortcut kFnSpace{Shortcut::fn, 49, "Space"};
const Shortcut kCtrlSuperV{Shortcut::ctrl | Shortcut::cmd, 9, "V"};

}  // namespace

TEST_F(PrefsTest, FirstLaunchGivesTheDefaults) {
    Prefs prefs(path("none.conf"), *keychain);
    EXPECT_EQ(prefs.ptt(), kFnAlone);
    EXPECT_EQ(prefs.handsFree(), kFnSpace);
    EXPECT_EQ(prefs.pasteLast(), kCtrlSuperV);
    EXPECT_EQ(prefs.micID(), "");
    EXPECT_TRUE(prefs.languages().isEmpty());
    EXPECT_EQ(toText(prefs.cleanup()), "light");
    EXPECT_TRUE(prefs.styles().empty());
    EXPECT_EQ(toText(prefs.storage()), "keep");
    EXPECT_FALSE(prefs.privateMode());
    EXPECT_FALSE(prefs.privateTidyAI());
    EXPECT_EQ(toText(prefs.cloudSource()), "hosted");
    EXPECT_EQ(toText(prefs.appearance()), "system");
    EXPECT_FALSE(prefs.onboarded());
    EXPECT_EQ(prefs.snapshot(), PrefsSnapshot{});
}

TEST_F(PrefsTest, CloudSourceDefaultFollowsTheGroqKey) {
    EventLoop loop;
    struct Case {
        const char* name;
        bool groqKey;
        bool scratchHome;
        const char* expected;
    } cases[] = {
        {"own key", true, false, "own"},
        {"no key", false, false, "hosted"},
        {"scratch data folder hides the key", true, true, "hosted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.scratchHome) setenv("QUILLET_HOME", (dir / "home").c_str(), 1);
        else unsetenv("QUILLET_HOME");
        auto fresh = std::make_shared<MemorySecretBackend>();
        if (c.groqKey) fresh->put(Keychain::service, "groq", "gsk_test");
        keychain = std::make_unique<Keychain::Client>(fresh);
        const QString file = path((std::string(c.name) + ".conf").c_str());
        Prefs prefs(file, *keychain);
        ASSERT_TRUE(settled(prefs));
        EXPECT_EQ(toText(prefs.cloudSource()), c.expected);
        EXPECT_FALSE(prefs.snapshot().cloudSourceChosen);
        EXPECT_EQ(toText(Prefs::cloudSourceOf(prefs.snapshot(), *keychain)), c.expected) << "as the cloud client reads it";
        EXPECT_EQ(toText(prefs.snapshot().cloudSource), c.expected);
        EXPECT_FALSE(QSettings(file, QSettings::IniFormat).contains("cloudSource")) << "never written back";
    }
}

TEST_F(PrefsTest, ChosenCloudSourceStaysAlthoughTheKeyRemains) {
    EventLoop loop;
    keys->put(Keychain::service, "groq", "gsk_test");
    const QString file = path("p.conf");
    {
        Prefs prefs(file, *keychain);
        ASSERT_TRUE(settled(prefs));
        EXPECT_EQ(toText(prefs.cloudSource()), "own");
        prefs.setCloudSource(CloudSource::hosted);
        EXPECT_TRUE(prefs.snapshot().cloudSourceChosen);
        EXPECT_EQ(toText(Prefs::cloudSourceOf(prefs.snapshot(), *keychain)), "hosted");
    }
    keychain = std::make_unique<Keychain::Client>(keys);
    Prefs next(relaunch(file), *keychain);
    EXPECT_TRUE(next.cloudSourceSettled()) << "a stored choice needs no keyring";
    EXPECT_EQ(toText(next.cloudSource()), "hosted");
}

// The settings are read at every launch, and a keyring may take its time (an unlock prompt nobody answers,
// a service that never replies): the read comes back with the keyring still silent, the cloud source
// "hosted" meanwhile, and the keyring's answer arrives later as a change. A choice made in the meantime
// stands.
TEST_F(PrefsTest, AKeyringThatDoesNotAnswerHoldsNothingUp) {
    EventLoop loop;
    struct Case {
        const char* name;
        bool groqKey;
        std::optional<CloudSource> choiceMeanwhile;
        const char* expected;
        int changes;  // cloudSourceChanged after the read
    } cases[] = {
        {"own key", true, std::nullopt, "own", 1},
        {"no key", false, std::nullopt, "hosted", 0},
        {"hosted picked before the keyring answered", true, CloudSource::hosted, "hosted", 0},
        {"own picked before the keyring answered", false, CloudSource::own, "own", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto items = std::make_shared<MemorySecretBackend>();
        if (c.groqKey) items->put(Keychain::service, "groq", "gsk_test");
        auto gated = std::make_shared<GatedSecretBackend>(items);
        Keychain::Client slow(gated);
        {
            Prefs prefs(path((std::string(c.name) + ".conf").c_str()), slow);
            EXPECT_FALSE(gated->isOpen()) << "read while the keyring was still silent";
            EXPECT_EQ(toText(prefs.cloudSource()), "hosted");
            EXPECT_FALSE(prefs.cloudSourceSettled());
            int changes = 0;
            QObject::connect(&prefs, &Prefs::cloudSourceChanged, [&] { ++changes; });
            if (c.choiceMeanwhile) prefs.setCloudSource(*c.choiceMeanwhile);
            gated->open();
            ASSERT_TRUE(settled(prefs));
            EXPECT_EQ(toText(prefs.cloudSource()), c.expected);
            EXPECT_EQ(toText(prefs.snapshot().cloudSource), c.expected);
            EXPECT_EQ(changes, c.changes);
        }
    }
}

// Settings closed while the keyring is still silent wait for that read, so it never reaches a keychain
// that is gone; nothing of the answer arrives.
TEST_F(PrefsTest, SettingsClosedBeforeTheKeyringAnswersWaitForIt) {
    EventLoop loop;
    auto gated = std::make_shared<GatedSecretBackend>(keys);
    auto slow = std::make_unique<Keychain::Client>(gated);
    std::thread opener;
    {
        Prefs prefs(path("p.conf"), *slow);
        ASSERT_TRUE(pumpUntil([&] { return gated->waiting(); })) << "the read has begun";
        // Opened a little after the settings start closing: a destructor that did not wait would be done
        // before.
        opener = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            gated->open();
        });
    }
    EXPECT_TRUE(gated->isOpen()) << "the destructor waited for the read";
    slow.reset();
    opener.join();
}

TEST_F(PrefsTest, EveryValueSurvivesARelaunch) {
    const QString file = path("Quillet/Quillet.conf");  // its folder does not exist yet
    const Shortcut ptt{Shortcut::ctrl | Shortcut::opt, 49, "Space"};
    const Shortcut handsFree{Shortcut::fn | Shortcut::shift, 1087};
    const Shortcut pasteLast{Shortcut::shift | Shortcut::cmd, 9, "V"};
    const std::map<AppCategory, Tone> styles{
        {AppCategory::email, Tone::casual}, {AppCategory::work, Tone::veryCasual}, {AppCategory::personal, Tone::excited}};
    {
        Prefs prefs(file, *keychain);
        prefs.setPtt(ptt);
        prefs.setHandsFree(handsFree);
        prefs.setPasteLast(pasteLast);
        prefs.setMicID("alsa_input.usb-Blue_Yeti, \"Mic\"=1");
        prefs.setLanguages({"en", "de"});
        prefs.setCleanup(CleanupLevel::medium);
        prefs.setStyles(styles);
        prefs.setStorage(HistoryStorage::day);
        prefs.setPrivateMode(true);
        prefs.setPrivateTidyAI(true);
        prefs.setCloudSource(CloudSource::own);
        prefs.setAppearance(Appearance::dark);
        prefs.setOnboarded(true);
    }
    const QString next = relaunch(file);
    auto untouched = std::make_shared<MemorySecretBackend>();
    keychain = std::make_unique<Keychain::Client>(untouched);
    Prefs prefs(next, *keychain);
    EXPECT_EQ(prefs.ptt(), ptt);
    EXPECT_EQ(prefs.handsFree(), handsFree);
    EXPECT_EQ(prefs.pasteLast(), pasteLast);
    EXPECT_EQ(prefs.micID(), "alsa_input.usb-Blue_Yeti, \"Mic\"=1");
    EXPECT_EQ(prefs.languages(), QStringList({"en", "de"}));
    EXPECT_EQ(toText(prefs.cleanup()), "medium");
    EXPECT_EQ(prefs.styles(), styles);
    EXPECT_EQ(toText(prefs.storage()), "day");
    EXPECT_TRUE(prefs.privateMode());
    EXPECT_TRUE(prefs.privateTidyAI());
    EXPECT_EQ(toText(prefs.cloudSource()), "own");
    EXPECT_EQ(toText(prefs.appearance()), "dark");
    EXPECT_TRUE(prefs.onboarded());
    EXPECT_EQ(untouched->lookups, 0) << "a stored cloud source needs no keyring";

    // Shortcuts are kept as their JSON text, leaving out what is absent.
    QSettings raw(next, QSettings::IniFormat);
    EXPECT_EQ(raw.value("ptt").toString(), R"({"mods":6,"key":49,"keyLabel":"Space"})");
    EXPECT_EQ(raw.value("handsFree").toString(), R"({"mods":9,"key":1087})");
}

TEST_F(PrefsTest, StylesAreStoredAsOneLineOfTextPerCategory) {
    const QString file = path("styles.conf");
    const std::map<AppCategory, Tone> styles{{AppCategory::personal, Tone::veryCasual}, {AppCategory::email, Tone::casual}};
    Prefs(file, *keychain).setStyles(styles);
    std::ifstream in(file.toStdString());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[styles]\nemail=casual\npersonal=very_casual\n");
    EXPECT_EQ(Prefs(relaunch(file), *keychain).styles(), styles);

    // Fewer choices later: the ones dropped are gone from the file, not read back.
    const QString next = relaunch(file);
    Prefs(next, *keychain).setStyles({{AppCategory::work, Tone::excited}});
    EXPECT_EQ(Prefs(relaunch(next), *keychain).styles(), (std::map<AppCategory, Tone>{{AppCategory::work, Tone::excited}}));
}

// An earlier version kept the tones as one map value, which QSettings writes as binary "@Variant(...)"; a
// file of its keeps its choices, and the first change writes them as text.
TEST_F(PrefsTest, StylesOfAnEarlierVersionsFileAreKeptAndWrittenAsText) {
    const QString earlier = path("earlier.conf");
    QSettings(earlier, QSettings::IniFormat).setValue("styles", QVariantMap{{"email", "casual"}, {"work", "excited"}});
    {
        std::ifstream in(earlier.toStdString());
        ASSERT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("styles=@Variant("), std::string::npos);
    }
    const QString file = relaunch(earlier);
    Prefs prefs(file, *keychain);
    EXPECT_EQ(prefs.styles(), (std::map<AppCategory, Tone>{{AppCategory::email, Tone::casual}, {AppCategory::work, Tone::excited}}));

    prefs.setStyles({{AppCategory::email, Tone::formal}});
    std::ifstream in(file.toStdString());
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(text.find("@Variant"), std::string::npos) << text;
    EXPECT_NE(text.find("[styles]\nemail=formal\n"), std::string::npos) << text;
    EXPECT_EQ(Prefs(relaunch(file), *keychain).styles(), (std::map<AppCategory, Tone>{{AppCategory::email, Tone::formal}}));
}

TEST_F(PrefsTest, AStyleOutsideItsSetsReadsAsNoneAndAValueThatIsNotTextAsNoStyles) {
    struct Case {
        const char* name;
        std::function<void(const QString& file)> write;
        std::map<AppCategory, Tone> read;
    } cases[] = {
        {"text, an unknown tone and category",
         [&](const QString& f) { writeText(f, "[styles]\nemail=casual\nwork=Formal\nchat=excited\n"); },
         {{AppCategory::email, Tone::casual}}},
        {"text, a list where a tone goes",
         [&](const QString& f) { writeText(f, "[styles]\nemail=casual\nwork=formal, casual\n"); }, {}},
        {"an earlier map, an unknown tone and category",
         [](const QString& f) {
             QSettings(f, QSettings::IniFormat)
                 .setValue("styles", QVariantMap{{"email", "casual"}, {"work", "Formal"}, {"chat", "excited"}});
         },
         {{AppCategory::email, Tone::casual}}},
        {"an earlier map, a number where a tone goes",
         [](const QString& f) {
             QSettings(f, QSettings::IniFormat).setValue("styles", QVariantMap{{"email", "casual"}, {"work", 3}});
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path((std::string(c.name) + ".conf").c_str());
        c.write(file);
        const Prefs prefs(relaunch(file), *keychain);
        EXPECT_EQ(prefs.styles(), c.read);
        EXPECT_EQ(prefs.style(AppCategory::work), Tone::formal);
    }
}

TEST_F(PrefsTest, LanguageListsOfAnyLengthSurviveARelaunch) {
    const QStringList cases[] = {{}, {"fr"}, {"en", "zh", "ja"}};
    for (const auto& languages : cases) {
        SCOPED_TRACE(languages.join(",").toStdString());
        const QString file = path(("langs" + std::to_string(languages.size()) + ".conf").c_str());
        Prefs(file, *keychain).setLanguages(languages);
        EXPECT_EQ(Prefs(relaunch(file), *keychain).languages(), languages);
    }
}

TEST_F(PrefsTest, BadStoredValuesReadAsDefaults) {
    EventLoop loop;
    const QString file = path("bad.conf");
    writeText(file,
              "[General]\n"
              "ptt=not a shortcut\n"
              "handsFree=\"{\\\"x\\\":1}\"\n"
              "pasteLast=\"{\\\"mods\\\":\\\"x\\\",\\\"key\\\":9}\"\n"
              "cleanup=none, light\n"
              "storage=forever\n"
              "privateMode=maybe\n"
              "privateTidyAI=1\n"
              "onboarded=Yes\n"
              "cloudSource=a, b\n");
    {
        // Typed values only a program can write.
        QSettings s(file, QSettings::IniFormat);
        s.setValue("micID", QVariantMap{{"id", "x"}});
        s.setValue("languages", QVariantMap{{"en", true}});
        s.setValue("appearance", QByteArray("dark"));
    }
    keys->put(Keychain::service, "groq", "gsk_test");
    Prefs prefs(relaunch(file), *keychain);
    ASSERT_TRUE(settled(prefs));
    EXPECT_EQ(prefs.ptt(), kFnAlone);
    EXPECT_EQ(prefs.handsFree(), kFnSpace) << "no \"mods\" is a decoding error";
    EXPECT_EQ(prefs.pasteLast(), kCtrlSuperV);
    EXPECT_EQ(toText(prefs.cleanup()), "light");
    EXPECT_EQ(toText(prefs.storage()), "keep") << "a text outside the set";
    EXPECT_FALSE(prefs.privateMode());
    EXPECT_TRUE(prefs.privateTidyAI());
    EXPECT_TRUE(prefs.onboarded());
    EXPECT_EQ(toText(prefs.cloudSource()), "own") << "unreadable means not chosen";
    EXPECT_EQ(prefs.micID(), "");
    EXPECT_TRUE(prefs.languages().isEmpty());
    EXPECT_EQ(toText(prefs.appearance()), "system");
}

TEST_F(PrefsTest, ShortcutStoredAsDataIsRead) {
    const QString file = path("data.conf");
    QSettings(file, QSettings::IniFormat).setValue("pasteLast", QByteArray(R"({"mods":18,"key":9})"));
    EXPECT_EQ(Prefs(relaunch(file), *keychain).pasteLast(), Shortcut(Shortcut::ctrl | Shortcut::cmd, 9));
}

TEST_F(PrefsTest, ShortcutThatCannotBeEncodedIsRemovedFromTheFile) {
    const QString file = path("p.conf");
    Prefs prefs(file, *keychain);
    prefs.setPtt(Shortcut(Shortcut::ctrl | Shortcut::opt));
    prefs.setPtt(Shortcut(Shortcut::fn, 49, "\xff"));
    EXPECT_EQ(prefs.ptt(), Shortcut(Shortcut::fn, 49, "\xff"));
    EXPECT_FALSE(QSettings(relaunch(file), QSettings::IniFormat).contains("ptt"));
}

// The file is written whole at each change: texts of any kind read back as they were, and keys this
// version does not know (another version's, typed values only a program writes) stay in the file.
TEST_F(PrefsTest, TextsOfAnyKindAndKeysOfOtherVersionsSurviveAWrite) {
    const QString texts[] = {"@home", " padded ", "Mikrofon „Ü“ 1, links", "a\nb\tc", "x\\y\"z", "ab\x01" "cd", "=;#"};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        const QString file = path("texts.conf");
        fs::remove(file.toStdString());
        Prefs(file, *keychain).setMicID(text);
        EXPECT_EQ(Prefs(relaunch(file), *keychain).micID(), text);
    }

    const QString file = path("others.conf");
    {
        QSettings other(file, QSettings::IniFormat);
        other.setValue("futureFlag", true);
        other.setValue("window/size", QVariantMap{{"w", 800}});
        other.setValue("blob", QByteArray("\x00\xff@", 3));
        other.setValue("recent", QStringList{"a, b", "c"});
    }
    const QString mine = relaunch(file);
    Prefs(mine, *keychain).setOnboarded(true);
    const QSettings after(relaunch(mine), QSettings::IniFormat);
    EXPECT_EQ(after.value("futureFlag").toString(), "true");
    EXPECT_EQ(after.value("window/size").toMap(), (QVariantMap{{"w", 800}}));
    EXPECT_EQ(after.value("blob").toByteArray(), QByteArray("\x00\xff@", 3));
    EXPECT_EQ(after.value("recent").toStringList(), (QStringList{"a, b", "c"}));
    EXPECT_EQ(after.value("onboarded").toString(), "true");
}

// On a full disk a change never empties or cuts the file: the file keeps what it held, the value stays
// what is stored (and its signal is emitted, so views show it again), the user is told once why, no
// temporary file is left behind, and the next launch reads what was saved. Once there is room the next
// change is saved, and a later failure is told again.
TEST_F(PrefsTest, AChangeThatCannotBeSavedLeavesTheFileAndTheValueAsStored) {
    TempFolder folder;
    FullDisk disk(folder.path() / "disk", FullDisk::noRoomForData);
    if (!disk.ready()) GTEST_SKIP() << disk.whyNot();
    const QString file = QString::fromStdString((disk.path() / "Quillet" / "Quillet.conf").string());
    Prefs prefs(file, *keychain);
    disk.withRoom([&] {
        prefs.setPrivateMode(true);
        prefs.setCleanup(CleanupLevel::medium);
        prefs.setLanguages({"en", "de"});
        prefs.setOnboarded(true);
    });
    const std::string saved = readFile(file.toStdString());
    const PrefsSnapshot stored = prefs.snapshot();
    // Long values, so that each write would need more room than a cut block leaves.
    const QString longMic = QString(3000, u'm');
    const std::function<void(Prefs&)> changes[] = {
        [](Prefs& p) { p.setPrivateMode(false); },
        [](Prefs& p) { p.setCleanup(CleanupLevel::none); },
        [&](Prefs& p) { p.setMicID(longMic); },
        [](Prefs& p) { p.setLanguages({"fr", "it", "es"}); },
        [](Prefs& p) { p.setStyles({{AppCategory::email, Tone::excited}}); },
        [](Prefs& p) { p.setAppearance(Appearance::dark); },
        [](Prefs& p) { p.setOnboarded(false); },
    };
    QStringList told;
    QObject::connect(&prefs, &Prefs::writeFailed, [&](const QString& sentence) { told << sentence; });
    int privateModeSignals = 0;
    QObject::connect(&prefs, &Prefs::privateModeChanged, [&] { ++privateModeSignals; });
    int changed = 0;
    QObject::connect(&prefs, &Prefs::changed, [&] { ++changed; });
    for (const auto& change : changes) {
        change(prefs);
        EXPECT_EQ(readFile(file.toStdString()), saved);
        EXPECT_TRUE(prefs.snapshot() == stored);
    }
    EXPECT_EQ(told, QStringList{"Couldn't save that setting: the disk is full. Settings keep what was last saved."});
    EXPECT_EQ(prefs.writeProblem(), told.value(0));
    EXPECT_EQ(privateModeSignals, 1) << "views showing the refused value show the stored one again";
    EXPECT_EQ(changed, 0) << "nothing changed";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(disk.path() / "Quillet")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"Quillet.conf"});
    {
        const Prefs next(relaunch(file), *keychain);
        EXPECT_TRUE(next.snapshot() == stored);
    }

    disk.withRoom([&] { prefs.setCleanup(CleanupLevel::none); });
    EXPECT_EQ(prefs.cleanup(), CleanupLevel::none);
    EXPECT_EQ(prefs.writeProblem(), std::nullopt);
    EXPECT_EQ(Prefs(relaunch(file), *keychain).cleanup(), CleanupLevel::none);
    prefs.setPrivateMode(false);
    EXPECT_TRUE(prefs.privateMode());
    EXPECT_EQ(told.size(), 2) << "told again after a change was saved";
}

TEST_F(PrefsTest, EachChangeIsAnnouncedOnce) {
    struct Case {
        const char* key;
        std::function<void(Prefs&)> change;
        void (Prefs::*signal)();
    } cases[] = {
        {"ptt", [](Prefs& p) { p.setPtt(Shortcut(Shortcut::ctrl | Shortcut::opt)); }, &Prefs::pttChanged},
        {"handsFree", [](Prefs& p) { p.setHandsFree(Shortcut(Shortcut::fn, 36, "Return")); }, &Prefs::handsFreeChanged},
        {"pasteLast", [](Prefs& p) { p.setPasteLast(Shortcut(Shortcut::fn, 9, "V")); }, &Prefs::pasteLastChanged},
        {"micID", [](Prefs& p) { p.setMicID("usbmic"); }, &Prefs::micIDChanged},
        {"languages", [](Prefs& p) { p.setLanguages({"es"}); }, &Prefs::languagesChanged},
        {"cleanup", [](Prefs& p) { p.setCleanup(CleanupLevel::none); }, &Prefs::cleanupChanged},
        {"styles", [](Prefs& p) { p.setStyles({{AppCategory::work, Tone::formal}}); }, &Prefs::stylesChanged},
        {"storage", [](Prefs& p) { p.setStorage(HistoryStorage::never); }, &Prefs::storageChanged},
        {"privateMode", [](Prefs& p) { p.setPrivateMode(true); }, &Prefs::privateModeChanged},
        {"privateTidyAI", [](Prefs& p) { p.setPrivateTidyAI(true); }, &Prefs::privateTidyAIChanged},
        {"cloudSource", [](Prefs& p) { p.setCloudSource(CloudSource::own); }, &Prefs::cloudSourceChanged},
        {"appearance", [](Prefs& p) { p.setAppearance(Appearance::light); }, &Prefs::appearanceChanged},
        {"onboarded", [](Prefs& p) { p.setOnboarded(true); }, &Prefs::onboardedChanged},
    };
    const QString file = path("p.conf");
    Prefs prefs(file, *keychain);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const PrefsSnapshot before = prefs.snapshot();
        int own = 0;
        QStringList general;
        bool snapshotUpdated = false;
        auto a = QObject::connect(&prefs, c.signal, [&] {
            ++own;
            snapshotUpdated = !(prefs.snapshot() == before);
        });
        auto b = QObject::connect(&prefs, &Prefs::changed, [&](const QString& key) { general << key; });
        c.change(prefs);
        c.change(prefs);
        QObject::disconnect(a);
        QObject::disconnect(b);
        EXPECT_EQ(own, 1) << "setting the same value again announces nothing";
        EXPECT_EQ(general, QStringList{c.key});
        EXPECT_TRUE(snapshotUpdated) << "observers read the new value";
        // The tones are a group of keys of their own.
        const QSettings written(relaunch(file), QSettings::IniFormat);
        EXPECT_TRUE(written.contains(c.key) || written.childGroups().contains(c.key)) << "written at once";
    }
}

TEST_F(PrefsTest, AppearanceIsAppliedToTheApplicationAtOnce) {
    Prefs prefs(path("p.conf"), *keychain);
    prefs.setAppearance(Appearance::dark);  // no application object yet: nothing to apply, nothing breaks

    int argc = 1;
    char name[] = "prefs-test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QVariant seen;
    QObject::connect(&prefs, &Prefs::appearanceChanged,
                     [&] { seen = app.property(Prefs::appAppearanceProperty); });
    struct Case {
        Appearance value;
        QVariant applied;
    } cases[] = {{Appearance::light, "light"}, {Appearance::dark, "dark"}, {Appearance::system, QVariant()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(toText(c.value));
        prefs.setAppearance(c.value);
        EXPECT_EQ(prefs.appearance(), c.value);
        EXPECT_EQ(app.property(Prefs::appAppearanceProperty), c.applied);
        EXPECT_EQ(seen, c.applied) << "applied before it is announced";
        EXPECT_EQ(Prefs::appliedAppearance(), c.value) << "read back as what was applied";
    }
}

TEST_F(PrefsTest, SnapshotsFromOtherThreadsAreNeverTorn) {
    Prefs prefs(path("p.conf"), *keychain);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const std::string_view source = toText(prefs.snapshot().cloudSource);
            if (source != "own" && source != "hosted") ++torn;
        }
    });
    for (int i = 0; i < 60; ++i) prefs.setCloudSource(i % 2 ? CloudSource::hosted : CloudSource::own);
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(PrefsTest, SharedInstanceUsesTheUsersConfigFolder) {
    EXPECT_EQ(PrefsSnapshot::current(), PrefsSnapshot{}) << "defaults before the shared instance exists";
    const fs::path conf = ScratchHome::root() / "config" / "Quillet" / "Quillet.conf";
    EXPECT_EQ(Prefs::defaultFilePath().toStdString(), conf.string());
    fs::create_directories(conf.parent_path());
    std::ofstream(conf) << "[General]\nonboarded=true\nstorage=day\n";

    Prefs& prefs = Prefs::shared();
    EXPECT_EQ(&prefs, &Prefs::shared());
    EXPECT_TRUE(prefs.onboarded());
    EXPECT_EQ(toText(prefs.storage()), "day");
    prefs.setCleanup(CleanupLevel::medium);
    EXPECT_EQ(PrefsSnapshot::current().cleanup, CleanupLevel::medium);
    EXPECT_TRUE(PrefsSnapshot::current().onboarded);
}

TEST(PrefsFile, DefaultPathFollowsXdgConfigHome) {
    struct Case {
        const char* xdg;  // nullptr: unset
        const char* expected;
    } cases[] = {
        {"/cfg", "/cfg/Quillet/Quillet.conf"},
        {nullptr, "/home/ana/.config/Quillet/Quillet.conf"},
        {"", "/home/ana/.config/Quillet/Quillet.conf"},
        {"relative/cfg", "/home/ana/.config/Quillet/Quillet.conf"},
    };
    const std::string savedHome = getenv("HOME"), savedXdg = getenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/ana", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        if (c.xdg) setenv("XDG_CONFIG_HOME", c.xdg, 1);
        else unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(Prefs::defaultFilePath().toStdString(), c.expected);
    }
    setenv("HOME", savedHome.c_str(), 1);
    setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
}

TEST(PrefsLanguages, ThirtyTwoLanguagesEnglishFirst) {
    const auto& all = Prefs::allLanguages();
    ASSERT_EQ(all.size(), 32);
    EXPECT_EQ(all.front().code, "en");
    EXPECT_EQ(all.front().name, "English");
    EXPECT_EQ(all.back().code, "ko");
    EXPECT_EQ(all.back().name, "Korean");
    QStringList codes;
    for (const auto& l : all) {
        EXPECT_EQ(l.code.size(), 2) << l.code.toStdString();
        EXPECT_FALSE(codes.contains(l.code)) << l.code.toStdString();
        codes << l.code;
    }
}
