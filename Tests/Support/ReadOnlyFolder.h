#pragma once
// A folder that refuses every write, even root's (for whom a folder's mode refuses nothing): the folder
// bound onto itself and the binding made read-only, until this goes. What is in it stays readable.
// Mounting needs root; elsewhere `whyNot` says so and the test skips.
//
//   ReadOnlyFolder sealed(folder / "model");   // after what it seals: unmounted first
//   if (!sealed.ready()) GTEST_SKIP() << sealed.whyNot();

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/mount.h>
#include <unistd.h>

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::filesystem::path& at) : path_(at) {
        if (::geteuid() != 0) {
            whyNot_ = "a read-only binding needs root";
            return;
        }
        if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            whyNot_ = std::string("can't bind the folder onto itself: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        if (::mount(nullptr, path_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            whyNot_ = std::string("can't make the binding read-only: ") + std::strerror(errno);
    }
    ~ReadOnlyFolder() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool ready() const { return mounted_ && whyNot_.empty(); }
    const std::string& whyNot() const { return whyNot_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string whyNot_;
};
