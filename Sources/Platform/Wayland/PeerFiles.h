#pragma once
// The file descriptors a Wayland peer hands over: a keymap the compositor shares as a file and a size, and
// the pipe a client reads a selection from. Neither peer is trusted: a size that runs past the file's end
// would fault on the mapping's first read past it (SIGBUS), and a reader that closes its end would end the
// process on the next write (SIGPIPE) where nothing ignores that signal.

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wl {

// The first `size` bytes of the file; nothing when the file is shorter, empty, or cannot be read.
std::optional<std::string> readSharedFile(int fd, uint32_t size);

// Writes all of `bytes` to `fd`, which may be non-blocking, waiting for room until `deadline`; false when the
// reader has gone (no signal is raised for it) or the time ran out.
bool writeAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// Hands `bytes` to the reader of `fd` from a thread of its own, and closes `fd` (which it takes) once all went,
// the reader left, or it took nothing for `stall`: the caller goes on at once, and may be the reader itself
// (an offer of this process read back by it). Beyond `kMaxSends` at a time, a new one is closed unwritten.
// `done`, if given, is called on that thread with whether all of the bytes went.
inline constexpr int kMaxSends = 256;
void sendInBackground(int fd, std::shared_ptr<const std::string> bytes, std::chrono::milliseconds stall,
                      std::function<void(bool)> done = {});

}  // namespace wl
