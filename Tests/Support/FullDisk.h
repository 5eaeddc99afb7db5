#pragma once
// A full disk for the tests of what a write that finds no room does: a small tmpfs mounted on a new folder
// and filled, either to its last byte (files can be made, nothing can be written into them), or to all but
// `roomLeft` bytes (a disk that fills as a file is written), or to its last file (not even a file can be
// made). withRoom() puts files there first. Mounting needs root; elsewhere `whyNot` says so and the test skips.
//
//   TempFolder folder;
//   FullDisk disk(folder / "disk", FullDisk::noRoomForData);   // after the folder: unmounted first
//   if (!disk.ready()) GTEST_SKIP() << disk.whyNot();
//   ... write under disk.path() ...

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

class FullDisk {
public:
    enum Kind { noRoomForData, noRoomForFiles };

    // `roomLeft`, for noRoomForData: bytes, in whole pages of 4096 (a tmpfs gives room by the page).
    // `size`: the disk's, for what needs more room than a small file before it fills (a database).
    FullDisk(const std::filesystem::path& at, Kind kind, std::size_t roomLeft = 0, std::size_t size = 64 * 1024)
        : path_(at) {
        if (::geteuid() != 0) {
            whyNot_ = "mounting a full disk needs root";
            return;
        }
        std::error_code error;
        std::filesystem::create_directories(path_, error);
        const std::string options =
            kind == noRoomForData ? "size=" + std::to_string(size) + ",mode=0700" : "nr_inodes=16,mode=0700";
        if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            whyNot_ = std::string("can't mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        kind == noRoomForData ? fillData(roomLeft) : fillFiles();
    }
    ~FullDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool ready() const { return mounted_ && whyNot_.empty(); }
    // Runs `write` with the disk's room given back (a disk with no room for data only), then fills it
    // again: for what must be on the disk before it is full.
    template <class Write>
    void withRoom(Write&& write) {
        ::unlink((path_ / ".filler").c_str());
        write();
        fillData();
    }
    const std::string& whyNot() const { return whyNot_; }
    const std::filesystem::path& path() const { return path_; }

private:
    void fillData(std::size_t roomLeft = 0) {
        const int fd = ::open((path_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            whyNot_ = std::string("can't fill the disk: ") + std::strerror(errno);
            return;
        }
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        if (errno != ENOSPC) whyNot_ = std::string("filling the disk ended with ") + std::strerror(errno);
        const off_t filled = ::lseek(fd, 0, SEEK_END);
        if (roomLeft > 0 && (filled < off_t(roomLeft) || ::ftruncate(fd, filled - off_t(roomLeft)) != 0))
            whyNot_ = "can't leave " + std::to_string(roomLeft) + " bytes of room on the disk";
        ::close(fd);
    }
    void fillFiles() {
        for (int n = 0;; ++n) {
            const int fd = ::open((path_ / (".filler" + std::to_string(n))).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::close(fd);
                continue;
            }
            if (errno != ENOSPC) whyNot_ = std::string("filling the disk ended with ") + std::strerror(errno);
            return;
        }
    }

    std::filesystem::path path_;
    bool mounted_ = false;
    std::string whyNot_;
};
