/*
 * Builds a child's environment in two steps: entries copies and filters this process's variables,
 * then pointers lays a null-terminated array over those copies.
 */
#include "Base/ChildEnvironment.h"

#include <algorithm>

extern char** environ;

namespace childenvironment {

bool withheld(std::string_view entry) {
    // Without a "=" the whole entry counts as the name.
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::find(kWithheld.begin(), kWithheld.end(), name) != kWithheld.end();
}

std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry)
        if (!withheld(*entry)) out.emplace_back(*entry);
    return out;
}

// The result is valid only while `entries` is neither changed nor destroyed.
std::vector<char*> pointers(std::vector<std::string>& entries) {
    std::vector<char*> out;
    out.reserve(entries.size() + 1);
    for (std::string& entry : entries) out.push_back(entry.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace childenvironment
