/*
 * Makes a typed path absolute by expanding "~", then joining a relative path to the current
 * directory.
 */
#include "PellarCore/System/Paths.h"

#include <cstdlib>
#include <filesystem>

std::string resolveAbsolutePath(const std::string& path) {
    std::string expanded = path;
    // "~name/x" is left alone and treated as a relative path.
    if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/')) {
        const char* home = std::getenv("HOME");
        if (home && *home) expanded = std::string(home) + path.substr(1);
    }
    if (!expanded.empty() && expanded[0] == '/') return expanded;
    std::error_code error;
    const auto current = std::filesystem::current_path(error);
    if (error) return expanded;
    return (current / expanded).string();
}
