/*
 * Checks the debug log through its file on disk: the form of a line, the file's permissions,
 * appending from several threads and the size cap. The tests share the one log file in the data
 * folder, so they remove or overwrite it before they count on its contents.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "Quillet/DataFolder/DataFolder.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Store/Scratch.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::istringstream in(readFile(debugLogPath()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(DebugLog, CreatesThenAppendsTimedLines) {
    fs::remove(debugLogPath());
    EXPECT_EQ(debugLogPath(), dataFolder() / "debug.log");

    debugLog("launched: accessibility true, microphone false");
    std::string first = readFile(debugLogPath());
    // The seconds may start with 6 because a clock can show 60 in a leap second.
    EXPECT_TRUE(std::regex_match(first, std::regex(R"([0-2]\d:[0-5]\d:[0-6]\d launched: accessibility true, microphone false\n)")))
        << first;
    struct stat info{};
    ASSERT_EQ(::stat(debugLogPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    debugLog("ünïcode: ok");
    std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0] + "\n", first);
    // The time HH:MM:SS takes 8 characters, so the rest starts with the space before the message.
    EXPECT_EQ(lines[1].substr(8), " ünïcode: ok");
}

TEST(DebugLog, LinesFromSeveralThreadsLandWhole) {
    fs::remove(debugLogPath());
    constexpr int threads = 4, perThread = 300;
    {
        // The jthreads join when this block ends, so the log is complete before it is read below.
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([t] {
                // Thread 0 fills its lines with a, thread 1 with b and so on, so a piece of
                // another thread's line would show.
                std::string filler(200, static_cast<char>('a' + t));
                for (int i = 0; i < perThread; ++i)
                    debugLog("thread " + std::to_string(t) + ": " + std::to_string(i) + " " + filler);
            });
    }
    std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    // One captured letter plus 199 repeats of it make the 200 filler characters; a line cut short
    // or mixed with another can't match.
    std::regex whole(R"(\d\d:\d\d:\d\d thread (\d): \d+ ([a-d])\2{199})");
    std::vector<int> counts(threads);
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
        ++counts[std::stoi(m[1].str())];
    }
    for (int count : counts) EXPECT_EQ(count, perThread);
}

TEST(DebugLog, IsCappedAtLaunchOnlyWhenOverTheLimit) {
    struct Case {
        // The limit itself is still allowed: 1,000,000 bytes stay, and one byte more removes the
        // file.
        std::uintmax_t size;
        bool kept;
    } cases[] = {{1'000'000, true}, {1'000'001, false}, {10, true}};
    for (const Case& c : cases) {
        writeFile(debugLogPath(), std::string(c.size, 'x'));
        capDebugLog();
        EXPECT_EQ(fs::exists(debugLogPath()), c.kept) << c.size;
    }
    fs::remove(debugLogPath());
    capDebugLog();  // nothing there: nothing happens
    EXPECT_FALSE(fs::exists(debugLogPath()));
}
