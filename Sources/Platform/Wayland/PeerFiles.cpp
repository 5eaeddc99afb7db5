#include "Platform/Wayland/PeerFiles.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wl {

std::optional<std::string> readSharedFile(int fd, uint32_t size) {
    struct stat st {};
    if (size == 0 || ::fstat(fd, &st) != 0 || st.st_size < off_t(size)) return std::nullopt;
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return std::nullopt;
    // The peer could still shrink the file now; a copy taken at once narrows that to this one read.
    std::string bytes(static_cast<const char*>(map), size);
    ::munmap(map, size);
    return bytes;
}

bool writeAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    // SIGPIPE is held back on this thread while it writes, and one it raised is taken before it is let go.
    sigset_t pipe, before;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    bool broken = false, ok = true;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLOUT, 0};
            if (left.count() > 0 && ::poll(&p, 1, int(left.count())) > 0) continue;
        }
        broken = n < 0 && errno == EPIPE;
        ok = false;
        break;
    }
    if (broken && !alreadyPending) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return ok;
}

}  // namespace wl
