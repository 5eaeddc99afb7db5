#pragma once
// Shell-style name matching, the one matcher of every layer: fnmatch() with no flags, so "*" and "?"
// also match "/" and a leading ".", "[...]" is a set and a backslash quotes the next character. Case
// counts.

#include <string_view>

bool globMatches(std::string_view pattern, std::string_view text);
