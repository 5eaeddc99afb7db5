/*
 * Tests each string against the glob and copies the matches, repeats included, into a new list.
 */
#include "PellarCore/Collections/Collections.h"

#include "Base/Glob.h"

std::vector<std::string> matching(const std::vector<std::string>& strings, const std::string& glob) {
    std::vector<std::string> result;
    for (const auto& s : strings)
        if (globMatches(glob, s)) result.push_back(s);
    return result;
}
