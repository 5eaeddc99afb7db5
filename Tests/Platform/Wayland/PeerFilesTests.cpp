// What a Wayland peer hands over, read and written so that a lying or leaving peer cannot end the process.
#include "Platform/Wayland/PeerFiles.h"

#include <atomic>
#include <csignal>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

int fileHolding(const std::string& content) {
    const int fd = ::memfd_create("peer-file", MFD_CLOEXEC);
    if (fd >= 0 && ::write(fd, content.data(), content.size()) != ssize_t(content.size())) return -1;
    return fd;
}

}  // namespace

// A size past the file's end would map pages that fault when read (SIGBUS): such a keymap is refused.
TEST(PeerFiles, ASharedFileIsReadOnlyAsFarAsItReaches) {
    struct Case {
        const char* name;
        std::string content;
        uint32_t size;
        std::optional<std::string> read;
    };
    const std::string page(4096, 'k');
    const Case cases[] = {
        {"the size stated", "xkb_keymap {};", 14, "xkb_keymap {};"},
        {"less than the file", "xkb_keymap {};", 10, "xkb_keymap"},
        {"a page past the end", "xkb_keymap {};", 3 * 4096, std::nullopt},
        {"one byte past a whole page", page, 4097, std::nullopt},
        {"nothing", "", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = fileHolding(c.content);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(wl::readSharedFile(fd, c.size), c.read);
        ::close(fd);
    }
    EXPECT_EQ(wl::readSharedFile(-1, 10), std::nullopt) << "no file";
}

// With SIGPIPE at its default (no session bus made the process ignore it), a reader that closes its end
// before or while the text is written ends the write, not the process.
TEST(PeerFiles, AReaderThatLeavesEndsTheWriteAndNothingElse) {
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    enum class Reader { reads, leftBefore, leavesMeanwhile };
    struct Case {
        const char* name;
        size_t bytes;
        Reader reader;
        bool written;
    };
    const Case cases[] = {
        {"the reader reads", 100, Reader::reads, true},
        {"the reader left before", 100, Reader::leftBefore, false},
        // More than the pipe holds: the write waits for room, and the reader goes after reading some.
        {"the reader leaves meanwhile", 1 << 20, Reader::leavesMeanwhile, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        std::thread reader;
        if (c.reader == Reader::leftBefore) ::close(fds[0]);
        if (c.reader == Reader::leavesMeanwhile)
            reader = std::thread([fd = fds[0]] {
                char buffer[4096];
                size_t got = 0;
                while (got < 16384) {
                    pollfd p{fd, POLLIN, 0};
                    ::poll(&p, 1, -1);
                    if (const ssize_t n = ::read(fd, buffer, sizeof buffer); n > 0) got += size_t(n);
                }
                ::close(fd);
            });
        const bool written = wl::writeAll(fds[1], std::string(c.bytes, 'd'), std::chrono::steady_clock::now() + 10s);
        if (reader.joinable()) reader.join();
        EXPECT_EQ(written, c.written);
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE left waiting";
        if (c.reader == Reader::reads) ::close(fds[0]);
        ::close(fds[1]);
    }
    std::signal(SIGPIPE, previous);
}

// A send goes from a thread of its own: the caller may be the one reading it back (an offer of its own), and
// a reader that takes nothing or leaves ends that send alone.
TEST(PeerFiles, ASendInTheBackgroundReachesAReaderOnTheSendersThread) {
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    enum class Reader { reads, neverReads, leaves };
    struct Case {
        const char* name;
        Reader reader;
        bool sent;
    };
    const Case cases[] = {
        {"the caller reads it all back", Reader::reads, true},
        {"a reader that never reads", Reader::neverReads, false},
        {"a reader that leaves", Reader::leaves, false},
    };
    // Several pipes' worth: a send on this thread would wait on itself.
    std::string bytes(1 << 20, 'b');
    for (size_t i = 0; i < bytes.size(); i += 4099) bytes[i] = char('a' + i % 23);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        if (c.reader == Reader::leaves) ::close(fds[0]);
        std::promise<bool> result;
        wl::sendInBackground(fds[1], std::make_shared<const std::string>(bytes), 300ms,
                             [&](bool sent) { result.set_value(sent); });
        std::string got;
        if (c.reader == Reader::reads) {
            char buffer[65536];
            for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;)
                if (n > 0) got.append(buffer, size_t(n));
            EXPECT_TRUE(got == bytes) << "read " << got.size() << " of " << bytes.size() << " bytes";
        }
        auto answer = result.get_future();
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the send ended";
        EXPECT_EQ(answer.get(), c.sent);
        if (c.reader == Reader::neverReads) {
            // Closed by the sender: what the pipe held, then its end.
            char buffer[65536];
            size_t held = 0;
            for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) held += size_t(n);
            EXPECT_LT(held, bytes.size());
        }
        if (c.reader != Reader::leaves) ::close(fds[0]);
    }
    std::signal(SIGPIPE, previous);
}
