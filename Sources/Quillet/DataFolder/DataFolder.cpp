/*
 * Picks the data folder from the environment, creates it, and guards deletes below its audio
 * folder. The choice itself works on passed-in values, while dataFolder() reads the environment,
 * creates the folders and keeps the result for the whole process. Removal first resolves the path
 * against the real folder tree, then unlinks the resolved entry.
 */
#include "Quillet/DataFolder/DataFolder.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

std::string homeFolder() {
    // An empty HOME counts as unset, so the password database is asked next.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

void makePrivateFolder(const fs::path& folder) {
    std::error_code ignored;
    // Parents get the ordinary umask permissions. If the folder itself already exists, mkdir fails
    // and the chmod still narrows it to 0700.
    fs::create_directories(folder.parent_path(), ignored);
    ::mkdir(folder.c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
}

}  // namespace

fs::path resolveDataFolder(std::optional<std::string_view> quilletHome,
                           std::optional<std::string_view> xdgDataHome, std::string_view home) {
    if (quilletHome) {
        std::error_code error;
        fs::path absolute = fs::absolute(fs::path(*quilletHome), error);
        return error ? fs::path(*quilletHome) : absolute;
    }
    if (xdgDataHome && !xdgDataHome->empty() && xdgDataHome->front() == '/')
        return fs::path(*xdgDataHome) / "Quillet";
    return fs::path(home) / ".local" / "share" / "Quillet";
}

fs::path dataFolder() {
    static const fs::path folder = [] {
        fs::path folder = resolveDataFolder(environment("QUILLET_HOME"), environment("XDG_DATA_HOME"),
                                            homeFolder());
        makePrivateFolder(folder);
        // Comes second: made first, it would create the data folder as a mere parent, without mode
        // 0700.
        makePrivateFolder(folder / "audio");
        return folder;
    }();
    return folder;
}

namespace {

// The entry's path with its parent folders resolved, when it lies inside `folder`.
std::optional<fs::path> resolvedEntryInside(const fs::path& path, const fs::path& folder) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) return std::nullopt;
    fs::path name = absolute.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // The parent must exist for canonical to succeed; the entry itself need not.
    fs::path parent = fs::canonical(absolute.parent_path(), error);
    if (error) return std::nullopt;
    fs::path root = fs::canonical(folder, error);
    if (error) return std::nullopt;
    // Compares whole components, not characters: with root /d/audio, parent /d/audio/x uses up the
    // root and passes, while /d/audio2 differs at the last component and is refused.
    auto [rootAt, parentAt] = std::mismatch(root.begin(), root.end(), parent.begin(), parent.end());
    if (rootAt != root.end()) return std::nullopt;
    return parent / name;
}

}  // namespace

bool isEntryInside(const fs::path& path, const fs::path& folder) {
    return resolvedEntryInside(path, folder).has_value();
}

bool removeAudioFile(const fs::path& path) {
    std::optional<fs::path> entry = resolvedEntryInside(path, dataFolder() / "audio");
    // unlink never removes a folder and removes a symbolic link itself, not what it points to.
    return entry && ::unlink(entry->c_str()) == 0;
}
