#pragma once
// System instructions for a language model that edits a raw transcript into the text the speaker
// meant to type, and the tags the transcript travels in: as the user message, never inside these
// instructions (where only worked examples show them).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuilletCore/CleanupLevel.h"
#include "QuilletCore/Tone.h"

struct CleanupPrompt {
    // level: every level but medium forbids rewording (the pipeline never asks with none); tone: its line,
    // none for no tone line; words: the personal vocabulary, spelled as the user wants it.
    static std::string system(CleanupLevel level, std::optional<Tone> tone, const std::vector<std::string>& words);
    // The user message: the transcript inside the <transcript> tags the instructions name, on lines of its own.
    static std::string message(std::string_view transcript);
    // One worked example for the instructions, on one line: the tagged transcript, " -> ", the edited text.
    static std::string example(std::string_view transcript, std::string_view edited);
};
