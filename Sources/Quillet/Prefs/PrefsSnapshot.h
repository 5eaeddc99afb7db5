#pragma once
// A plain copy of every user setting, for code that runs off the main thread or without Qt (the cloud
// client, the transcribe and clean-up steps). The member initialisers are the settings' defaults.

#include <array>
#include <map>
#include <string>
#include <vector>

#include "Base/EnumText.h"
#include "QuilletCore/Shortcut/Shortcut.h"

// How much the language model tidies a transcript.
enum class CleanupLevel { none, light, medium };
constexpr std::array<EnumText<CleanupLevel>, 3> enumTexts(CleanupLevel) {
    return {{{CleanupLevel::none, "none"}, {CleanupLevel::light, "light"}, {CleanupLevel::medium, "medium"}}};
}

// How long dictation history is kept: for good, a day, or not at all.
enum class HistoryStorage { keep, day, never };
constexpr std::array<EnumText<HistoryStorage>, 3> enumTexts(HistoryStorage) {
    return {{{HistoryStorage::keep, "keep"}, {HistoryStorage::day, "day"}, {HistoryStorage::never, "never"}}};
}

// Whose cloud accounts are used: the user's own keys, or the hosted relay.
enum class CloudSource { own, hosted };
constexpr std::array<EnumText<CloudSource>, 2> enumTexts(CloudSource) {
    return {{{CloudSource::own, "own"}, {CloudSource::hosted, "hosted"}}};
}

enum class Appearance { system, light, dark };
constexpr std::array<EnumText<Appearance>, 3> enumTexts(Appearance) {
    return {{{Appearance::system, "system"}, {Appearance::light, "light"}, {Appearance::dark, "dark"}}};
}

struct PrefsSnapshot {
    Shortcut ptt{Shortcut::fn};                                       // the dictation key held alone
    Shortcut handsFree{Shortcut::fn, 49, "Space"};                    // dictation key + Space
    Shortcut pasteLast{Shortcut::ctrl | Shortcut::cmd, 9, "V"};       // Ctrl + Super + V
    std::string micID;                                                // "" = the system's default input
    std::vector<std::string> languages;                               // codes of Prefs::allLanguages()
    CleanupLevel cleanup = CleanupLevel::light;
    std::map<std::string, std::string> styles;                        // app category -> tone word
    HistoryStorage storage = HistoryStorage::keep;
    bool privateMode = false;
    bool privateTidyAI = false;
    CloudSource cloudSource = CloudSource::hosted;
    Appearance appearance = Appearance::system;
    bool onboarded = false;

    bool operator==(const PrefsSnapshot&) const = default;

    // The settings of Prefs::shared() as of its last change, from any thread; the defaults above until
    // Prefs::shared() has been created (on the main thread, at launch).
    static PrefsSnapshot current();
};
