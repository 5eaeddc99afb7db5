#pragma once
// A plain copy of every user setting, for code that runs off the main thread or without Qt (the cloud
// client, the transcribe and clean-up steps). The member initialisers are the settings' defaults.

#include <array>
#include <map>
#include <string>
#include <vector>

#include "Base/EnumText.h"
#include "QuilletCore/AppCategory.h"
#include "QuilletCore/CleanupLevel.h"
#include "QuilletCore/Shortcut/Shortcut.h"
#include "QuilletCore/Tone.h"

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
    std::map<AppCategory, Tone> styles;                               // a category without an entry: formal
    HistoryStorage storage = HistoryStorage::keep;
    bool privateMode = false;
    bool privateTidyAI = false;
    CloudSource cloudSource = CloudSource::hosted;
    // The user picked cloudSource (it is stored). False: it is the default the keyring gives (see
    // Prefs::cloudSourceOf), "hosted" until the keyring has answered.
    bool cloudSourceChosen = false;
    Appearance appearance = Appearance::system;
    bool onboarded = false;

    bool operator==(const PrefsSnapshot&) const = default;

    // The tone of a category's dictations.
    Tone style(AppCategory category) const {
        const auto entry = styles.find(category);
        return entry != styles.end() ? entry->second : Tone::formal;
    }

    // The settings of Prefs::shared() as of its last change, from any thread; the defaults above until
    // Prefs::shared() has been created (on the main thread, at launch).
    static PrefsSnapshot current();
};
