/*
 * Turns the command line into one mode for the program to run, and writes the usage text from the
 * same option table. parse() goes over the words twice: the first pass checks that options are
 * known and have their values, the second picks the mode in a fixed order of precedence. Mistakes
 * come back as a usageError carrying the option and a sentence, so nothing is printed here.
 */
#include "Quillet/main/ProgramMode.h"

#include <algorithm>
#include <array>

#include "Platform/Keys/ShortcutTriggers.h"

namespace {

// One row drives both the parser and the help: a non-empty `value` makes parse() demand a word
// after the option, and is also the placeholder shown to the user.
struct Option {
    std::string_view name;
    std::string_view value;  // empty for an option without one
    std::string_view help;
};

// Every option, in the order of the usage text.
constexpr std::array options{
    Option{"--autostart", "", "start in the tray, as the desktop does at login"},
    Option{"--shortcut", "ACTION press|release",
           "hand push-to-talk, hands-free, paste-last or cancel to the running program (a compositor's key bindings)"},
    Option{"--gallery", "FOLDER", "render the component gallery, light and dark, as PNG"},
    Option{"--screens", "FOLDER", "render every page, form, onboarding step and the bar as PNG (needs QUILLET_HOME)"},
    Option{"--bakeoff", "FILE", "compare the speech engines on synthetic voices and write a Markdown report"},
    Option{"--replay-guard", "", "list the stored clean-ups the guard would now refuse"},
    Option{"--mictest", "", "record four seconds from the chosen microphone"},
    Option{"--selftest", "", "run the pipeline against the live cloud services"},
    Option{"--help", "", "print this help and exit (also -h)"},
    Option{"--version", "", "print the version and exit"},
};

// Gives "needs a FOLDER" for a single word, but "needs ACTION press|release" where the placeholder
// holds several.
std::string article(std::string_view value) { return value.find(' ') == std::string_view::npos ? "a " : ""; }

const Option* find(std::string_view name) {
    if (name == "-h") name = "--help";
    for (const Option& option : options)
        if (option.name == name) return &option;
    return nullptr;
}

}  // namespace

ProgramMode ProgramMode::parse(const std::vector<std::string>& args) {
    // Skips the program's name; the min() keeps an empty list from stepping past its end.
    const auto first = args.begin() + std::min<std::size_t>(1, args.size());
    ProgramMode help, version;
    bool autostart = false;
    // Every option must be known; a value is whatever follows its option. A word that is no option
    // (the folder after a repeated option, say) is passed over.
    for (auto at = first; at != args.end(); ++at) {
        if (at->empty() || at->front() != '-') continue;
        const Option* option = find(*at);
        if (!option) return {Kind::usageError, *at, "unknown option " + *at};
        if (!option->value.empty()) {
            if (at + 1 == args.end() || (at + 1)->empty())
                return {Kind::usageError, *at, *at + " needs " + article(option->value) + std::string(option->value)};
            // Steps over the value so it is not looked up as an option. The press or release after
            // a shortcut's ACTION is then passed over as a plain word, and checked further down.
            ++at;
        } else if (option->name == "--help") {
            // Noted rather than returned, so a wrong option later on the line is still reported:
            // "--help --bogus" is a usage error.
            help.kind = Kind::help;
        } else if (option->name == "--version") {
            version.kind = Kind::version;
        } else if (option->name == "--autostart") {
            autostart = true;
        }
    }
    if (help.kind == Kind::help) return help;
    if (version.kind == Kind::version) return version;

    // Every option with a value has one by now (see above).
    const auto valueOf = [&](const char* option) -> std::optional<std::string> {
        // Finds the first occurrence, so "--gallery a --gallery b" renders into a.
        const auto at = std::find(first, args.end(), option);
        if (at == args.end()) return std::nullopt;
        return *(at + 1);
    };
    const auto present = [&](const char* option) { return std::find(first, args.end(), option) != args.end(); };
    // From here the order of these tests decides, not the order typed: "--mictest --gallery out"
    // gives the gallery.
    if (auto v = valueOf("--shortcut")) {
        if (!keys::actionFromId(*v))
            return {Kind::usageError, "--shortcut",
                    "--shortcut takes push-to-talk, hands-free, paste-last or cancel, not " + *v};
        // The ACTION was found one step after the option, so two steps reach end() at the
        // furthest.
        const auto at = std::find(first, args.end(), "--shortcut") + 2;
        if (at == args.end() || (*at != "press" && *at != "release"))
            return {Kind::usageError, "--shortcut", "--shortcut " + *v + " needs press or release after it"};
        ProgramMode shortcut{Kind::shortcut, *v};
        shortcut.pressed = *at == "press";
        return shortcut;
    }
    if (auto v = valueOf("--gallery")) return {Kind::gallery, *v};
    if (auto v = valueOf("--screens")) return {Kind::screens, *v};
    if (auto v = valueOf("--bakeoff")) return {Kind::bakeoff, *v};
    if (present("--replay-guard")) return {Kind::replayGuard, {}};
    if (present("--mictest")) return {Kind::mictest, {}};
    if (present("--selftest")) return {Kind::selftest, {}};
    // Only the normal start carries the autostart flag; beside another mode, as in "--autostart
    // --selftest", it has no effect.
    ProgramMode app;
    app.autostart = autostart;
    return app;
}

std::string usageText(std::string_view program) {
    std::string text = "Usage: " + std::string(program) + " [OPTION]\n"
                       "Push-to-talk dictation: with no option, starts in the tray and opens its window.\n\n";
    for (const Option& option : options) {
        std::string left = "  " + std::string(option.name);
        if (!option.value.empty()) left += " " + std::string(option.value);
        // Help starts at column 26, or two spaces after a longer left part: "--gallery FOLDER"
        // takes 18 characters and is padded to 26, while the 33 of "--shortcut ACTION
        // press|release" become 35.
        left.resize(std::max<std::size_t>(left.size() + 2, 26), ' ');
        text += left + std::string(option.help) + "\n";
    }
    return text;
}
