#include "Scratch.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillet-store-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

namespace {

// Set before main, so nothing in the process can fix the data folder elsewhere first.
ScratchFolder& processScratch() {
    static ScratchFolder* folder = new ScratchFolder();
    return *folder;
}

const fs::path home = [] {
    fs::path path = processScratch().path() / "home";
    setenv("QUILLET_HOME", path.c_str(), 1);
    std::atexit([] { delete &processScratch(); });
    return path;
}();

}  // namespace

const fs::path& testHome() { return home; }

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

Transcript transcriptAt(const std::string& id, std::chrono::system_clock::time_point createdAt,
                        std::optional<std::string> audioPath) {
    Transcript t;
    t.id = id;
    t.createdAt = createdAt;
    t.rawText = "raw " + id;
    t.formattedText = "Formatted " + id + ".";
    t.wordCount = 2;
    t.durationMs = 1500;
    t.audioPath = std::move(audioPath);
    return t;
}

int64_t millisOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

fs::path makeRecording(const std::string& name) {
    fs::path path = Store::dir() / "audio" / name;
    writeFile(path, "m4a");
    return path;
}
