#pragma once
// A plain copy of every user setting, for code that runs off the main thread or without Qt (the cloud
// client, the transcribe and clean-up steps). The member initialisers are the settings' defaults.

#include <map>
#include <string>
#include <vector>

#include "QuilletCore/Shortcut/Shortcut.h"

struct PrefsSnapshot {
    Shortcut ptt{Shortcut::fn};                                       // the dictation key held alone
    Shortcut handsFree{Shortcut::fn, 49, "Space"};                    // dictation key + Space
    Shortcut pasteLast{Shortcut::ctrl | Shortcut::cmd, 9, "V"};       // Ctrl + Super + V
    std::string micID;                                                // "" = the system's default input
    std::vector<std::string> languages;                               // codes of Prefs::allLanguages()
    std::string cleanup = "light";                                    // "none", "light", "medium"
    std::map<std::string, std::string> styles;                        // app category -> tone word
    std::string storage = "keep";                                     // "keep", "day", "never"
    bool privateMode = false;
    bool privateTidyAI = false;
    std::string cloudSource = "hosted";                               // "own" or "hosted"
    std::string appearance = "system";                                // "system", "light", "dark"
    bool onboarded = false;

    bool operator==(const PrefsSnapshot&) const = default;

    // The settings of Prefs::shared() as of its last change, from any thread; the defaults above until
    // Prefs::shared() has been created (on the main thread, at launch).
    static PrefsSnapshot current();
};
