/*
 * Copies both views because fnmatch needs null-terminated strings.
 */
#include "Base/Glob.h"

#include <fnmatch.h>

#include <string>

bool globMatches(std::string_view pattern, std::string_view text) {
    return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}
