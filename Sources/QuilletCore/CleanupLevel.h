#pragma once
// How much the language model tidies a transcript: not at all, lightly, or rewording allowed.

#include <array>

#include "Base/EnumText.h"

enum class CleanupLevel { none, light, medium };

constexpr std::array<EnumText<CleanupLevel>, 3> enumTexts(CleanupLevel) {
    return {{{CleanupLevel::none, "none"}, {CleanupLevel::light, "light"}, {CleanupLevel::medium, "medium"}}};
}
