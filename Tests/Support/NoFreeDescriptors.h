#pragma once
// While one lives, the process has no file descriptor left: every open, socket or pipe fails with EMFILE,
// as for a program that has run out of them. The soft limit is lowered (to what is open now, plus a few)
// and the rest taken; both are given back at the end. Other threads of the process meet it too, so use it
// only around the calls under test.
//
//   { NoFreeDescriptors none;  EXPECT_... (what opening a file does then); }

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) highest = fd;
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 8);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            taken_.push_back(fd);
        }
    }
    ~NoFreeDescriptors() {
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

private:
    rlimit saved_{};
    std::vector<int> taken_;
};
