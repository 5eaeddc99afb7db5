/*
 * Renders the application's views to PNG files from made-up data, in a fixed order that the
 * pictures depend on. prepareScreens() checks the target folder and points the shared settings at
 * a copy; screens() then photographs the empty pages, seeds the store, and goes on to the filled
 * pages, forms, onboarding and the bar. One HubView serves the main pages and is turned by setting
 * the page in the shared HubState. A failed picture travels as an exception up to screens(), which
 * prints it and returns 1.
 */
#include "Quillet/main/Screens.h"

#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QPainter>
#include <QVBoxLayout>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "Base/UUID.h"
#include "Quillet/Bar/FloatingBar.h"
#include "Quillet/DataFolder/DataFolder.h"
#include "Quillet/Dictation/Dictation.h"
#include "Quillet/Dictation/DictationTexts.h"
#include "Quillet/Gallery/RenderToPng.h"
#include "Quillet/Hub/CustomShortcuts.h"
#include "Quillet/Hub/DictionaryPage.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Hub/HubState.h"
#include "Quillet/Hub/HubView.h"
#include "Quillet/Hub/PermissionProbe.h"
#include "Quillet/Hub/SnippetsPage.h"
#include "Quillet/Onboarding/OnboardingView.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Store/Store.h"
#include "Quillet/Theme/Theme.h"

namespace fs = std::filesystem;

namespace modes {
namespace {

// Thrown by Renderer and seed(); its text is what screens() prints to the error output, so it has
// to read as a full sentence.
struct RenderFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string newID() { return UUID::random().uuidString(); }

class Renderer {
public:
    explicit Renderer(QString folder) : folder_(std::move(folder)) {}

    // Throws instead of returning a result, so the long runs of calls below need no checks and the
    // first failure ends the run. An empty size leaves the view at its fitting size, as the forms
    // and the bar use it.
    void operator()(QWidget& view, const QString& name, QSize size, bool dark) const {
        const QString path = QDir(folder_).filePath(name);
        if (!renderListed(view, path, size, dark)) throw RenderFailed("Couldn't render " + path.toStdString() + ".");
    }

private:
    QString folder_;
};

// Counts the changes from space to non-space, so runs of spaces and line breaks count once: "ok
// see you at 7" gives 5, and a list line such as "1. Passport" gives 2.
int64_t words(const std::string& text) {
    int64_t count = 0;
    bool inWord = false;
    // Unsigned, because std::isspace is undefined for the negative values a plain char can hold.
    for (unsigned char c : text) {
        const bool space = std::isspace(c);
        if (!space && !inWord) ++count;
        inWord = !space;
    }
    return count;
}

// Works byte by byte, which is enough for the ASCII samples of seed().
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The history, dictionary and snippets the pictures show. False when the store was not empty.
bool seed(Store& store) {
    const auto now = std::chrono::system_clock::now();
    // Takes fractions, 0.4 being 24 minutes; the cast brings the floating-point seconds back to
    // the clock's own ticks. The samples at 26 and 28 hours fall on an earlier day whatever the
    // time of the run.
    const auto hoursAgo = [&](double hours) {
        return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(hours * 3600));
    };
    struct Sample {
        const char* text;
        const char* app;
        AppCategory category;
        double hours;
        int64_t ms;
    };
    const Sample samples[] = {
        {"Running ten minutes late, start without me and I'll catch up on the notes.", "Slack", AppCategory::work, 0.4, 5200},
        {"Can you send the signed lease to Ferrandel & Quist before Friday? Thanks.", "Mail", AppCategory::email, 2, 6100},
        {"Three things for the trip:\n1. Passport\n2. Charger\n3. The good headphones", "Notes", AppCategory::other, 5, 7400},
        {"ok see you at 7", "Messages", AppCategory::personal, 26, 1900},
        {"Refactor the upload handler so it retries twice, then surfaces the error to the user.", "Terminal",
         AppCategory::other, 28, 6800},
    };
    for (const Sample& s : samples) {
        Transcript t;
        t.id = newID();
        t.createdAt = hoursAgo(s.hours);
        t.formattedText = s.text;
        // The raw text differs from the formatted one by a filler word and its case; the word
        // count below is taken from the formatted text, so "um" is not in it.
        t.rawText = "um " + lower(s.text);
        t.wordCount = words(s.text);
        t.durationMs = s.ms;
        t.appName = s.app;
        t.appCategory = s.category;
        if (!store.save(t)) throw RenderFailed("Couldn't save the demo history.");
    }
    // The failed dictation keeps a recording of its own inside audio/, where the history may delete it.
    Transcript failed;
    failed.id = newID();
    failed.createdAt = hoursAgo(3);
    failed.status = TranscriptStatus::failed;
    failed.error = "You're offline.";
    const fs::path audio = dataFolder() / "audio" / (newID() + ".m4a");
    // Creates an empty file, so the path saved with the row names something that exists.
    std::ofstream(audio).close();
    failed.audioPath = audio.string();
    if (!store.save(failed)) throw RenderFailed("Couldn't save the demo history.");

    store.save(DictEntry{newID(), "Ferrandel", std::nullopt});
    store.save(DictEntry{newID(), "Kubernetes", std::nullopt});
    store.save(DictEntry{newID(), "orrie", "Orrin"});
    try {
        store.save(DictEntry{newID(), "ferrandel", std::nullopt});
        return false;  // words are unique whatever their case: this one had to be refused
    } catch (const StoreError&) {
    }
    store.save(Snippet{newID(), "my address", "14 Larkfield Road\nHebden Bridge HX7 8AD"});
    store.save(Snippet{newID(), "sign off", "Thanks,\nOrrin"});
    // Six is the five samples and the failed dictation. The three words leave out the refused
    // "ferrandel". Rows already there before seeding would raise these counts.
    return store.transcripts().size() == 6 && store.words().size() == 3 && store.snippets().size() == 2;
}

// Onboarding fills the window over the page background, as the main window shows it.
class Backdrop : public QWidget {
public:
    // Adding the child to the layout makes this widget its parent, so the backdrop deletes it;
    // callers pass a fresh view and keep no pointer.
    explicit Backdrop(QWidget* child) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(child);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::bg(this)); }
};

// The pages where no key can be held, before and after the custom shortcuts are added: "-gnome43" names.
void renderGnome(const Renderer& render, const HubServices& base, HubState& state, QSize window) {
    // One object shared by the services and the keyboard question below, so that a single add()
    // changes both what the pages offer and what the probe answers.
    const std::shared_ptr<CustomShortcuts> custom = CustomShortcuts::demo();
    // A copy, so the replaced members do not reach the caller's services.
    HubServices services = base;
    services.customShortcuts = custom;
    services.permissions = std::make_shared<PermissionProbe>(PermissionProbe::Questions{
        .microphone = [] { return PermissionProbe::Access{true, {}, {}}; },
        .keyboard = [custom] { return custom->access(); },
    });
    // Asks the probe again and runs the event loop until it reports a change, or for five seconds
    // at most: without an answer the pictures are still taken, with what the probe knows then.
    // Both connections end with the local loop.
    const auto answered = [&] {
        services.permissions->refresh();
        QEventLoop loop;
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        QObject::connect(services.permissions.get(), &PermissionProbe::changed, &loop, &QEventLoop::quit);
        loop.exec();
    };
    // The order matters: nothing here takes the shortcuts away again, so the pictures without them
    // come first.
    for (const bool added : {false, true}) {
        if (added) custom->add();
        answered();
        const QString suffix = added ? QStringLiteral("-gnome43-added.png") : QStringLiteral("-gnome43.png");
        const char* steps[] = {"permissions", "shortcut", "practice"};
        // Pairs the step's index with its name as in the list in screens(); the file number is the
        // step plus 2, so step 3 gives "S05-onboarding-shortcut-gnome43.png".
        for (const auto& [step, name] : {std::pair{1, steps[0]}, {3, steps[1]}, {5, steps[2]}}) {
            Backdrop flow(new OnboardingView(services, step));
            render(flow, QStringLiteral("S0%1-onboarding-%2").arg(step + 2).arg(name) + suffix, window, false);
        }
        HubView hub(services, state);
        state.setPage(HubPage::home);
        render(hub, QStringLiteral("S10-home") + suffix, window, false);
        state.setPage(HubPage::settings);
        render(hub, QStringLiteral("S17-settings") + suffix, QSize(920, 900), false);
    }
    // The state is shared with the caller's view, so it is left on the home page.
    state.setPage(HubPage::home);
}

}  // namespace

std::optional<std::string> prepareScreens() {
    const char* home = std::getenv("QUILLET_HOME");
    // Unset and empty are refused alike.
    if (!home || !*home) return "Set QUILLET_HOME so real data isn't touched.";
    const fs::path folder = resolveDataFolder(home, std::nullopt, "");
    std::error_code error;
    const fs::file_status status = fs::status(folder, error);
    // Reads the error when called, not when defined, so it serves both the status check and the
    // directory listing.
    const auto unreadable = [&] { return "Can't read the data folder " + folder.string() + ": " + error.message() + "."; };
    // The type none means the status could not be had at all; a folder that is merely absent has
    // the type not_found and is accepted.
    if (status.type() == fs::file_type::none) return unreadable();
    if (status.type() != fs::file_type::not_found) {
        if (status.type() != fs::file_type::directory)
            return "QUILLET_HOME (" + folder.string() + ") is not a folder: name a new, empty one.";
        // A listing that fails also yields the end iterator and looks empty, hence the error check
        // before the result is used.
        const bool empty = fs::directory_iterator(folder, error) == fs::directory_iterator();
        if (error) return unreadable();
        // A run of this mode leaves its history here; a second one would add to it.
        if (!empty)
            return "The data folder " + folder.string() +
                   " already holds files: run the screens mode on a new, empty QUILLET_HOME.";
    }
    const fs::path settings = dataFolder() / "Quillet.conf";
    // A failed copy is deliberately not checked, and the error code keeps it from throwing.
    fs::copy_file(Prefs::defaultFilePath().toStdString(), settings, error);  // none yet: the defaults
    // Has to come before the first use of Prefs::shared(), which main() reaches when it starts the
    // interface.
    Prefs::placeShared(QString::fromStdString(settings.string()));
    return std::nullopt;
}

int screens(const QString& folder) {
    try {
        QDir().mkpath(folder);
        const Renderer render(folder);
        Store& store = Store::shared();
        Prefs& prefs = Prefs::shared();
        // Goes into the copied settings that prepareScreens() put in place, not the user's file.
        prefs.setOnboarded(true);
        HubState& state = HubState::shared();
        HubServices services = HubServices::real();
        HubView hub(services, state);
        const QSize window(920, 620);

        // These two pages are pictured before seed() runs, the only time the store is empty.
        state.setPage(HubPage::home);
        render(hub, "S10-home-empty.png", window, false);
        state.setPage(HubPage::dictionary);
        render(hub, "S12-dictionary-empty.png", window, false);

        if (!seed(store)) {
            std::cerr << "The data folder was not empty: run the screens mode on a new, empty QUILLET_HOME." << std::endl;
            return 1;
        }

        const std::pair<HubPage, const char*> pages[] = {{HubPage::home, "S10-home"},
                                                         {HubPage::dictionary, "S12-dictionary"},
                                                         {HubPage::snippets, "S13-snippets"},
                                                         {HubPage::style, "S14-style"},
                                                         {HubPage::settings, "S17-settings"}};
        for (const auto& [page, name] : pages) {
            state.setPage(page);
            render(hub, QString::fromUtf8(name) + ".png", page == HubPage::settings ? QSize(920, 900) : window, false);
        }
        state.setPage(HubPage::home);
        render(hub, "S10-home-dark.png", window, true);

        const std::pair<HubPage, const char*> sized[] = {
            {HubPage::home, "home"}, {HubPage::settings, "settings"}, {HubPage::dictionary, "dictionary"}};
        // Four sizes by three pages make twelve files, named like "size-760x520-home.png".
        for (const QSize size : {QSize(760, 520), QSize(1440, 900), QSize(1920, 1080), QSize(2560, 1440)}) {
            for (const auto& [page, word] : sized) {
                state.setPage(page);
                render(hub, QStringLiteral("size-%1x%2-%3.png").arg(size.width()).arg(size.height()).arg(word), size,
                       false);
            }
        }
        state.setPage(HubPage::home);

        // The two forms at their fitting sizes: a new, empty word, and the first snippet of the list.
        {
            WordForm form(DictEntry{UUID::random().lowercaseString(), {}, std::nullopt},
                          store);
            render(form, "S12-word-form.png", {}, false);
        }
        {
            // front() needs a snippet to exist; seed() returned true only after counting two.
            SnippetForm form(store.snippets().front(), store);
            render(form, "S13-snippet-form.png", {}, false);
        }

        // Indexed by step, so it must hold a name for each step up to OnboardingView::last, in the
        // same order. The number in the file name is the step plus 2: "S02-onboarding-keys.png" to
        // "S07-onboarding-practice.png" for these six.
        const char* steps[] = {"keys", "permissions", "mic", "shortcut", "languages", "practice"};
        for (int step = 0; step <= OnboardingView::last; ++step) {
            Backdrop flow(new OnboardingView(services, step));
            render(flow, QStringLiteral("S0%1-onboarding-%2.png").arg(step + 2).arg(steps[step]), window, false);
        }

        renderGnome(render, services, state, window);

        // The bar as the controller drives it: idle, then with a notice (still pictures: no fades).
        Dictation& dictation = Dictation::shared();
        {
            BarView bar(dictation, false);
            render(bar, "S09-bar-idle.png", {}, true);
        }
        // The notice is set on the shared Dictation, so the idle bar has to be rendered before
        // this.
        dictation.show(ToastKind::error, dictation_texts::couldNotPaste);
        {
            BarView bar(dictation, false);
            render(bar, "S23-bar-notice.png", {}, false);
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

}  // namespace modes
