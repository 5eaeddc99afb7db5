/*
 * Turns the build's stage and version texts into the values the interface shows and joins them
 * with the name, an empty text counting as absent.
 */
#include "Quillet/Identity/ProductIdentity.h"

#include "Quillet/Identity/ProductVersion.h"

namespace {

constexpr std::optional<std::string_view> presentOrNone(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

const std::optional<std::string_view> releaseStage = presentOrNone(QUILLET_RELEASE_STAGE_TEXT);
const std::string_view appVersion =
    std::string_view(QUILLET_VERSION_TEXT).empty() ? std::string_view("dev") : QUILLET_VERSION_TEXT;

// With no stage, "Tavro" and "dev" give "Tavro dev"; a space goes in only once something precedes
// it.
std::string joinFullName(std::string_view name, std::optional<std::string_view> stage,
                         std::string_view version) {
    std::string full;
    for (std::optional<std::string_view> part : {presentOrNone(name), stage, presentOrNone(version)}) {
        // A caller's stage may be present yet empty.
        if (!part || part->empty()) continue;
        if (!full.empty()) full += ' ';
        full += *part;
    }
    return full;
}

std::string appFullName() { return joinFullName(appName, releaseStage, appVersion); }
