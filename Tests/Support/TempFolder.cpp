/*
 * Gives tests private folders that vanish with their owner, and plain helpers to read and write
 * whole files.
 */
#include "Support/TempFolder.h"

#include "Base/TemporaryFiles.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    const auto made = temporaryfiles::createPrivateFolder("quillet-test-");
    if (!made) throw std::runtime_error("Cannot make a temporary folder for the test.");
    path_ = *made;
}

TempFolder::~TempFolder() {
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

const fs::path& processHome() {
    static const TempFolder folder;
    // Initialised once, after `folder`, so the variable is set on the first call only.
    static const fs::path path = [] {
        setenv("QUILLET_HOME", folder.path().c_str(), 1);
        return folder.path();
    }();
    return path;
}

fs::path TempFolder::write(const std::string& name, const std::string& bytes) const {
    const fs::path file = path_ / name;
    writeFile(file, bytes);
    return file;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    // A bare file name has no parent folder to make.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are flushed before
    // returning.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
