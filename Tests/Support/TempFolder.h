#pragma once
// The tests' one temporary folder: private (mkdtemp, mode 0700) under $TMPDIR or /tmp, removed with
// everything in it at destruction. Never a fixed name in the shared /tmp.

#include <filesystem>
#include <string>

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes `bytes` to `name` inside the folder (sub-folders made as needed); returns its path.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path path_;
};

// A data folder (QUILLET_HOME) of this process's own, made and set on the first call and removed at exit.
// Take it in a namespace-scope initialiser, so it is set before anything asks for the data folder: CTest
// runs every case in a process of its own, side by side.
const std::filesystem::path& processHome();

// The whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Replaces the file with `bytes`, making its folder first.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
