#pragma once
// System instructions for a language model that edits a raw transcript into the text the speaker
// meant to type. The transcript itself travels as the user message, never inside these instructions.

#include <optional>
#include <string>
#include <vector>

#include "QuilletCore/CleanupLevel.h"
#include "QuilletCore/Tone.h"

struct CleanupPrompt {
    // level: every level but medium forbids rewording (the pipeline never asks with none); tone: its line,
    // none for no tone line; words: the personal vocabulary, spelled as the user wants it.
    static std::string system(CleanupLevel level, std::optional<Tone> tone, const std::vector<std::string>& words);
};
