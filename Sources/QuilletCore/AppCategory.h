#pragma once
// The kind of application a dictation went to: it picks the clean-up tone and is saved with the row.

#include <array>

#include "Base/EnumText.h"

enum class AppCategory { personal, work, email, other };

constexpr std::array<EnumText<AppCategory>, 4> enumTexts(AppCategory) {
    return {{{AppCategory::personal, "personal"},
             {AppCategory::work, "work"},
             {AppCategory::email, "email"},
             {AppCategory::other, "other"}}};
}
