#pragma once
// The names the interface shows for the product. Fixed when the program is built: the version comes
// from the project's version in the top-level CMakeLists.txt, the stage from QUILLET_RELEASE_STAGE.

#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view appName = "Tavro";
// Absent in a release without a stage.
extern const std::optional<std::string_view> releaseStage;
// "dev" when the build carries no version.
extern const std::string_view appVersion;

// appName, releaseStage and appVersion, leaving out an absent one, joined by single spaces.
std::string appFullName();
std::string joinFullName(std::string_view name, std::optional<std::string_view> stage,
                         std::string_view version);
