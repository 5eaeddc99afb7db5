#pragma once
// Scratch folders for the store tests. Each test process gets its own data folder (QUILLET_HOME points
// into a fresh mkdtemp folder before the first test runs), since the data folder is fixed per process.

#include <filesystem>
#include <string>

// A fresh private folder under $TMPDIR (or /tmp), removed with everything in it at destruction.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The folder QUILLET_HOME was set to for this process (not created until the store asks for it).
const std::filesystem::path& testHome();

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);
