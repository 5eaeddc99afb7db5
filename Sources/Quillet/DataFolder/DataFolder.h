#pragma once
// Where the data folder lies. `dataFolder()` is the one callers use; it fixes the folder once per process
// and makes it and its `audio/` folder private to the user. Needs no Qt and no SQLite, so the engine
// adapter, the cloud client and the recorder can link it without the store.

#include <filesystem>
#include <optional>
#include <string_view>

// The data folder, fixed on first use: QUILLET_HOME when set, else $XDG_DATA_HOME/Quillet (default
// ~/.local/share/Quillet). It and its audio/ folder are created with mode 0700; failures are ignored.
std::filesystem::path dataFolder();

// The data folder for the given environment values (nullopt = the variable is unset): QUILLET_HOME as
// given when set (made absolute against the working folder), else $XDG_DATA_HOME/Quillet when that is
// an absolute path, else <home>/.local/share/Quillet. Pure; creates nothing.
std::filesystem::path resolveDataFolder(std::optional<std::string_view> quilletHome,
                                        std::optional<std::string_view> xdgDataHome,
                                        std::string_view home);

// True when `path` names an entry directly or deeper inside `folder`, once both are resolved (symbolic
// links in the parent folders followed, the last component not; "." and ".." as the last component
// never count). Used to keep deletes inside the folder they belong to.
bool isEntryInside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Removes the file at `path` only when it lies inside the data folder's audio/ folder. Never removes a
// folder and never follows a symbolic link at the last component. Returns true when a file was removed.
bool removeAudioFile(const std::filesystem::path& path);
