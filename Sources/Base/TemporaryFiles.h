#pragma once
// The temporary files a writer puts beside its target before renaming it into place, and the scratch
// folders a converter fills before renaming one into place. Their names say whose they are,
// ".<target name>.tmp-<pid>-XXXXXX", so that what a writer or converter killed mid-way leaves behind
// (with models, gigabytes) is recognised and removed the next time anyone writes into that folder: an
// entry whose process no longer runs is nobody's. A live process's entries, ours included, and every
// other name are left alone. Work that needs a folder of its own for a while (a test, a developer mode,
// a tool's output) makes a private one under the user's temporary directory.

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>

namespace temporaryfiles {

inline constexpr std::string_view kMarker = ".tmp-";

// The process that made a temporary file, from its name; nothing for a name of any other kind.
inline std::optional<pid_t> ownerOf(std::string_view name) {
    const auto at = name.rfind(kMarker);
    if (name.empty() || name.front() != '.' || at == std::string_view::npos || at == 0) return std::nullopt;
    std::string_view rest = name.substr(at + kMarker.size());  // <pid>-XXXXXX
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || rest.size() - dash - 1 != 6) return std::nullopt;
    pid_t pid = 0;
    for (char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0) return std::nullopt;
    return pid;
}

// Whether `name` is a temporary entry whose process no longer runs: nobody's.
inline bool abandoned(std::string_view name) {
    const auto owner = ownerOf(name);
    if (!owner || *owner == ::getpid()) return false;
    return ::kill(*owner, 0) != 0 && errno == ESRCH;  // else running (or not ours to ask about)
}

// The name of what a temporary entry was made for: "data.json" for ".data.json.tmp-12-AbCdEf"; none for a
// name of any other kind.
inline std::optional<std::string> targetOf(std::string_view name) {
    if (!ownerOf(name)) return std::nullopt;
    return std::string(name.substr(1, name.rfind(kMarker) - 1));
}

// Removes from `folder` the temporary files and scratch folders (with what they hold) of processes that
// no longer run. Best effort: a folder that cannot be read, or an entry that cannot be removed, is left
// as it is. A symbolic link is never followed.
inline void removeStale(const std::filesystem::path& folder) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (!abandoned(it->path().filename().native())) continue;
        std::error_code statusError;
        const auto status = it->symlink_status(statusError);
        if (statusError || !(std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status)))
            continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

// The name of a temporary file for `target` in the target's folder, ending in `suffix`.
inline std::filesystem::path nameFor(const std::filesystem::path& target, std::string_view suffix) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::string name = ".";
    name += target.filename().string();
    name += kMarker;
    name += std::to_string(::getpid());
    name += '-';
    name += suffix;
    return folder / name;
}

// Creates (mode 0600, close-on-exec) the temporary file for `target` in the target's folder, after
// removing the stale ones there. Returns its descriptor and sets `made`; -1 with errno on failure.
inline int create(const std::filesystem::path& target, std::filesystem::path& made) {
    removeStale(target.has_parent_path() ? target.parent_path() : ".");
    std::string pattern = nameFor(target, "XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) made = pattern;
    return fd;
}

// Creates (mode 0700) the scratch folder for `target` in the target's folder, after removing the stale
// entries there. Returns its path; nothing with errno on failure.
inline std::optional<std::filesystem::path> createFolder(const std::filesystem::path& target) {
    removeStale(target.has_parent_path() ? target.parent_path() : ".");
    std::string pattern = nameFor(target, "XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    return std::filesystem::path(pattern);
}

// Creates (mode 0700) a private folder under the user's temporary directory ($TMPDIR, else /tmp), named
// `prefix` and six random characters. Returns its path; nothing with errno on failure. The caller removes it.
inline std::optional<std::filesystem::path> createPrivateFolder(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = tmp && *tmp ? tmp : "/tmp";
    pattern += '/';
    pattern += prefix;
    pattern += "XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    return std::filesystem::path(pattern);
}

}  // namespace temporaryfiles
