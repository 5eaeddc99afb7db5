/*
 * Writes to a temporary file beside the target and renames it into place. TemporaryFile owns the
 * descriptor and the name, so an exception at any step before keep() closes and unlinks it. The
 * mode, flush and close come before the rename, so the target name never points at content that is
 * still being written.
 */
#include "Tarvik/Utilities/AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
public:
    TemporaryFile(const std::filesystem::path& target) {
        // The file must share the target's folder because rename cannot cross file systems. A bare
        // "a.json" uses "." and the template "./.a.json.XXXXXX", whose X's mkostemp overwrites in
        // name_.
        const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
        name_ = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
        fd_ = ::mkostemp(name_.data(), O_CLOEXEC);
        if (fd_ < 0) fail("Cannot create a file beside " + target.string(), target, errno);
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(name_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // Closes the descriptor, reporting a failed close (a late write error on some file systems).
    int close() {
        const int result = ::close(fd_);
        // Reset even after a failed close, so the destructor does not close a number the process
        // may have reused.
        fd_ = -1;
        return result;
    }
    void keep() { kept_ = true; }

private:
    std::string name_;
    int fd_ = -1;
    bool kept_ = false;
};

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    TemporaryFile temp(path);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(temp.fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write may take only part of the bytes, and the loop resumes at done. Zero progress is
        // reported as EIO instead of being retried forever.
        if (n <= 0) fail("Cannot write " + path.string(), path, n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    struct stat existing {};
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    // mkostemp creates the file with mode 0600, so the wanted mode is set explicitly; fchmod is
    // not subject to the umask.
    if (::fchmod(temp.fd(), mode) != 0) fail("Cannot set the mode of " + path.string(), path, errno);
    if (::fsync(temp.fd()) != 0) fail("Cannot flush " + path.string(), path, errno);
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
