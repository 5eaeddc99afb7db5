#include "PellarCore/Collections/Collections.h"

#include <fnmatch.h>

std::vector<std::string> matching(const std::vector<std::string>& strings, const std::string& glob) {
    std::vector<std::string> result;
    for (const auto& s : strings)
        if (::fnmatch(glob.c_str(), s.c_str(), 0) == 0) result.push_back(s);
    return result;
}
