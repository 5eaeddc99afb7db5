#pragma once
// The environment of every program this one starts (the self-test's tools, the desktop's sound
// settings, the desktop's opener of links and files): this process's own, less the secrets it may hold,
// which no child needs: the invite code and the model hub's tokens.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace childenvironment {

inline constexpr std::array<std::string_view, 3> kWithheld = {"TAVRO_INVITE", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN"};

// True for a "NAME=value" entry whose name is one of kWithheld.
bool withheld(std::string_view entry);

// This process's "NAME=value" entries, in order, less the withheld ones.
std::vector<std::string> entries();

// `entries` as the null-terminated array posix_spawn and exec take; it points into `entries`.
std::vector<char*> pointers(std::vector<std::string>& entries);

}  // namespace childenvironment
