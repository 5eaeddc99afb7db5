#pragma once

#include <filesystem>
#include <string_view>

// Replaces the file at `path` with `bytes` so that a reader sees either the old file or the whole new
// one: a temporary file in the same folder, flushed to disk, then renamed over the target. On any
// failure the temporary file is removed, the previous file is left as it was, and
// std::filesystem::filesystem_error is thrown. Never creates folders. A new file gets mode 0644; a
// replaced one keeps its mode.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);
