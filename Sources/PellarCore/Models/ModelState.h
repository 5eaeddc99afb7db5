#pragma once
// The life-cycle state of a set of models.

#include <array>
#include <string>

#include "Base/EnumText.h"

enum class ModelState { unloading, unloaded, loading, loaded, prewarming, prewarmed, downloading, downloaded };

// The states' display texts.
constexpr std::array<EnumText<ModelState>, 8> enumTexts(ModelState) {
    using S = ModelState;
    return {{{S::unloading, "Unloading"},
             {S::unloaded, "Unloaded"},
             {S::loading, "Loading"},
             {S::loaded, "Loaded"},
             {S::prewarming, "Specializing"},
             {S::prewarmed, "Specialized"},
             {S::downloading, "Downloading"},
             {S::downloaded, "Downloaded"}}};
}

// The state's display text from the table.
std::string description(ModelState state);
// True while a transition is under way.
bool isBusy(ModelState state);
