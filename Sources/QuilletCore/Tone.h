#pragma once
// The tone the clean-up writes in, chosen per application category.

#include <array>

#include "Base/EnumText.h"

enum class Tone { formal, casual, veryCasual, excited };

constexpr std::array<EnumText<Tone>, 4> enumTexts(Tone) {
    return {{{Tone::formal, "formal"},
             {Tone::casual, "casual"},
             {Tone::veryCasual, "very_casual"},
             {Tone::excited, "excited"}}};
}
