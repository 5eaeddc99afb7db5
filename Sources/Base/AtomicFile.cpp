/*
 * Both overloads create a TemporaryFile beside the target, fill it, and pass it to finish, which
 * sets the mode, syncs, closes, renames and only then marks it as kept. Any exception before that
 * mark unwinds through the TemporaryFile destructor, which closes whatever is open and unlinks the
 * temporary name. Bytes go either straight to the descriptor or through a stdio stream laid over
 * the same descriptor.
 */
#include "Base/AtomicFile.h"

#include "Base/TemporaryFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Created with O_EXCL and mode 0666, so the kernel applies the umask (mkstemp would give 0600 whatever
// the umask). Removed unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target) {
        // A bare name such as "a.txt" has no parent path, so the current folder is used; rename
        // needs both names on one file system.
        const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
        temporaryfiles::removeStale(folder);  // what writers killed mid-write left here
        static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device random;
        // Only a name that already exists earns another try, up to 100; any other error ends the
        // loop at once.
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            std::string suffix(6, ' ');
            // The array's size counts its terminating zero, so one is subtracted to pick among the
            // 62 characters alone.
            for (char& c : suffix) c = letters[random() % (sizeof letters - 1)];
            name_ = temporaryfiles::nameFor(target, suffix).string();
            fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        // Throwing from the constructor means the destructor never runs, so a file of that name
        // belonging to someone else is not unlinked.
        if (fd_ < 0) fail("Cannot create a file beside " + target.string(), target, errno);
    }
    ~TemporaryFile() {
        // Once fdopen succeeds the stream owns the descriptor, so exactly one of the two is
        // closed.
        if (file_) std::fclose(file_);
        else if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(name_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    std::FILE* file(const std::filesystem::path& target) {
        if (!file_) file_ = ::fdopen(fd_, "wb");
        if (!file_) fail("Cannot write " + target.string(), target, errno);
        return file_;
    }
    // Closes the file, reporting a failed close (a late write error on some file systems).
    int close() {
        const int result = file_ ? std::fclose(file_) : ::close(fd_);
        // Both are reset even when closing failed, so the destructor cannot close a descriptor
        // number that has since been reused.
        file_ = nullptr;
        fd_ = -1;
        return result;
    }
    void keep() { kept_ = true; }

private:
    std::string name_;
    int fd_ = -1;
    std::FILE* file_ = nullptr;
    bool kept_ = false;
};

void finish(TemporaryFile& temp, const std::filesystem::path& path) {
    struct stat existing {};
    // The file was created under the umask, so a replaced file's permission bits are copied over
    // before the rename makes the new one visible. When stat fails, as for a new target, the
    // created mode stays.
    if (::stat(path.c_str(), &existing) == 0 && ::fchmod(temp.fd(), existing.st_mode & 07777) != 0)
        fail("Cannot set the mode of " + path.string(), path, errno);
    if (::fsync(temp.fd()) != 0) fail("Cannot flush " + path.string(), path, errno);
    // Closing comes before the rename so that a late write error still leaves the old file in
    // place.
    if (temp.close() != 0) fail("Cannot write " + path.string(), path, errno);
    if (::rename(temp.name().c_str(), path.c_str()) != 0) fail("Cannot replace " + path.string(), path, errno);
    temp.keep();
    // Make the rename itself durable; the new file is in place whatever this gives.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    TemporaryFile temp(path);
    // write may take fewer bytes than asked, so the loop resumes after those done; empty contents
    // skip it and give an empty file.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(temp.fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A result of zero would otherwise loop forever, and it sets no errno, so it is reported
        // as EIO.
        if (n <= 0) fail("Cannot write " + path.string(), path, n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    finish(temp, path);
}

void writeFileAtomically(const std::filesystem::path& path, const std::function<void(std::FILE*)>& write) {
    TemporaryFile temp(path);
    std::FILE* file = temp.file(path);
    write(file);
    // The stream's buffer must reach the kernel before finish calls fsync on the descriptor.
    // ferror also catches earlier failed writes that the callback ignored.
    if (std::fflush(file) != 0 || std::ferror(file)) fail("Cannot write " + path.string(), path, errno ? errno : EIO);
    finish(temp, path);
}
