/*
 * Reads a keymap out of a peer's shared file and writes selection bytes into a peer's pipe, in two
 * ways. writeAll works on the caller's thread until a fixed deadline, while sendInBackground
 * passes the descriptor to one process-wide Sender whose single thread polls all its pipes
 * together. New sends reach that thread through a mutex-guarded queue and an eventfd that wakes
 * its poll. Both ways hold SIGPIPE back on the writing thread and take it after an EPIPE, so a
 * reader that leaves shows up as a failed write.
 */
#include "Platform/Wayland/PeerFiles.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wl {

namespace {

sigset_t pipeSignal() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    return pipe;
}

// Takes the SIGPIPE a write to a reader that left raised on this thread, which holds it back.
void takeRaisedPipeSignal() {
    const sigset_t pipe = pipeSignal();
    const timespec now{0, 0};
    // The zero timeout makes this a check, not a wait: with no SIGPIPE pending it fails with
    // EAGAIN and the loop ends.
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::optional<std::string> readSharedFile(int fd, uint32_t size) {
    struct stat st {};
    // A size of 0 is refused before mapping, since mmap fails on an empty length.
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
    const sigset_t pipe = pipeSignal();
    sigset_t before;
    sigset_t pending;
    sigpending(&pending);
    // Pending signals of one kind do not queue, so a SIGPIPE that was pending before the write
    // must stay for whoever it was meant for.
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
            // Any poll event, an error included, leads back to write, which then reports the
            // cause. Under a millisecond left counts as 0 and ends the write.
            if (left.count() > 0 && ::poll(&p, 1, int(left.count())) > 0) continue;
        }
        broken = n < 0 && errno == EPIPE;
        ok = false;
        break;
    }
    // Must come before the old mask returns: a SIGPIPE still pending when it is unblocked would be
    // delivered at once.
    if (broken && !alreadyPending) takeRaisedPipeSignal();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return ok;
}

namespace {

using Clock = std::chrono::steady_clock;

// One thread writes every send at once, each as its reader takes it.
class Sender {
public:
    static Sender& shared() {
        static auto* sender = new Sender;  // lives as long as the process
        return *sender;
    }

    // Owns `fd` from here on. Setting the local `fd` to -1 marks it as queued; a refused one is
    // closed and `done(false)` runs on the caller's thread, outside the lock.
    void add(int fd, std::shared_ptr<const std::string> bytes, std::chrono::milliseconds stall,
             std::function<void(bool)> done) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        {
            std::lock_guard lock(mutex_);
            if (count_ < kMaxSends) {
                ++count_;
                incoming_.push_back(Send{fd, std::move(bytes), 0, stall, Clock::now() + stall, std::move(done)});
                fd = -1;
            }
        }
        if (fd >= 0) {
            ::close(fd);
            if (done) done(false);
            return;
        }
        // The eventfd adds up its writes, so several sends queued before the thread wakes need
        // only one wake-up.
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

private:
    struct Send {
        int fd;
        std::shared_ptr<const std::string> bytes;
        size_t written;
        std::chrono::milliseconds stall;
        Clock::time_point deadline;  // moves on with each write that takes something
        std::function<void(bool)> done;
    };

    // The thread starts in the constructor's body, when the members it uses are already
    // initialised.
    Sender() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { std::thread([this] { run(); }).detach(); }

    // Writes what the reader takes now; whether the send is over.
    static bool step(Send& s, bool& ok) {
        // Empty bytes skip the loop and count as fully sent.
        while (s.written < s.bytes->size()) {
            const ssize_t n = ::write(s.fd, s.bytes->data() + s.written, s.bytes->size() - s.written);
            if (n > 0) {
                s.written += size_t(n);
                s.deadline = Clock::now() + s.stall;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The pipe is full: `written` keeps the place, and the next POLLOUT resumes from
            // there.
            if (n < 0 && errno == EAGAIN) return false;
            if (n < 0 && errno == EPIPE) takeRaisedPipeSignal();
            ok = false;
            return true;
        }
        ok = true;
        return true;
    }

    void run() {
        // A reader that leaves raises SIGPIPE on this thread's next write: it is held back here, and taken.
        const sigset_t pipe = pipeSignal();
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::vector<Send> sends;
        for (;;) {
            // Slot 0 is the wake-up descriptor, so `sends[i]` always matches `polled[i + 1]`.
            std::vector<pollfd> polled{{wake_, POLLIN, 0}};
            auto next = Clock::time_point::max();
            for (const Send& s : sends) {
                polled.push_back({s.fd, POLLOUT, 0});
                next = std::min(next, s.deadline);
            }
            int timeout = -1;
            // Rounded up so that poll does not wake just short of the deadline and spin: 0.4 ms
            // left waits 1 ms. A deadline already past gives 0, and no sends at all leaves -1, an
            // endless wait.
            if (next != Clock::time_point::max())
                timeout = int(std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count()));
            // An interrupted poll goes on with every `revents` still 0, so only deadlines are
            // checked in that round.
            if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) continue;
            std::vector<Send> finished;
            std::vector<bool> results;
            for (size_t i = 0; i < sends.size();) {
                Send& s = sends[i];
                bool ok = false, over = false;
                if (polled[i + 1].revents) over = step(s, ok);
                if (!over && Clock::now() >= s.deadline) over = true;
                if (!over) {
                    ++i;
                    continue;
                }
                ::close(s.fd);
                results.push_back(ok);
                finished.push_back(std::move(s));
                // The last send fills the gap in both lists alike, which keeps their indices
                // paired; `i` stays put so the moved one is looked at too.
                sends[i] = std::move(sends.back());
                polled[i + 1] = polled.back();
                sends.pop_back();
                polled.pop_back();
            }
            // Queued sends join only after the loop above, as they have no slot in `polled` until
            // the next round.
            if (polled[0].revents & POLLIN) {
                // The counter is reset before the queue is emptied: a send added after that sets
                // it again and wakes the next poll.
                uint64_t count;
                (void)!::read(wake_, &count, sizeof count);
                std::lock_guard lock(mutex_);
                for (Send& s : incoming_) sends.push_back(std::move(s));
                incoming_.clear();
            }
            if (!finished.empty()) {
                std::lock_guard lock(mutex_);
                // Places are freed before the callbacks run and the lock is dropped, so a `done`
                // that starts another send neither deadlocks nor finds its own place still taken.
                count_ -= int(finished.size());
            }
            for (size_t i = 0; i < finished.size(); ++i)
                if (finished[i].done) finished[i].done(results[i]);
        }
    }

    const int wake_;
    std::mutex mutex_;
    std::vector<Send> incoming_;
    // Counts queued and running sends together, under `mutex_` like `incoming_`.
    int count_ = 0;
};

}  // namespace

void sendInBackground(int fd, std::shared_ptr<const std::string> bytes, std::chrono::milliseconds stall,
                      std::function<void(bool)> done) {
    // Without a descriptor there is nothing to close, and `done` is not called.
    if (fd < 0) return;
    // Null bytes are sent as empty ones: the pipe is closed with nothing written and `done` hears
    // true.
    if (!bytes) bytes = std::make_shared<const std::string>();
    Sender::shared().add(fd, std::move(bytes), stall, std::move(done));
}

}  // namespace wl
