#pragma once
// How many transactions SQLite's write-ahead log beside `database` holds since it last started afresh: the
// frames of its current generation (the salts of its header) that end a commit. A test checkpoints the log
// (PRAGMA wal_checkpoint(TRUNCATE)) before the writes it counts.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

inline int walCommits(const std::filesystem::path& database) {
    std::ifstream in(database.string() + "-wal", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto word = [&](std::size_t at) {
        return uint32_t(uint8_t(log[at])) << 24 | uint32_t(uint8_t(log[at + 1])) << 16 |
               uint32_t(uint8_t(log[at + 2])) << 8 | uint32_t(uint8_t(log[at + 3]));
    };
    constexpr std::size_t header = 32, frameHeader = 24;
    if (log.size() < header) return 0;
    const std::size_t frame = frameHeader + word(8);
    int commits = 0;
    for (std::size_t at = header; at + frame <= log.size(); at += frame) {
        if (word(at + 8) != word(16) || word(at + 12) != word(20)) break;  // left from an earlier generation
        if (word(at + 4) != 0) ++commits;
    }
    return commits;
}
