#pragma once
// The one durable, atomic file write: the new contents go to a temporary file in the same folder,
// which is flushed to disk and then renamed over the target, and the folder is flushed too. A reader
// sees the old file or the whole new one, never a part. On any failure the temporary file is removed,
// the previous file is left as it was, and std::filesystem::filesystem_error is thrown. Never creates
// folders. A new file gets the usual mode under the process's umask (0644 under umask 022, 0600 under
// 077); a replaced one keeps its mode. The temporary file's name says which process made it, and the
// ones of writers killed before they finished are removed from the folder first (TemporaryFiles.h).

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// The same for contents written piece by piece: `write` writes to the temporary file, and throws to
// give up (its exception comes out unchanged).
void writeFileAtomically(const std::filesystem::path& path, const std::function<void(std::FILE*)>& write);
