#pragma once
// A program killed mid-recording, for tests that link Platform/Audio: a process of its own records a tone
// through an AudioFileOutput to `url` and is killed (SIGKILL) once its temporary file beside `url` holds
// `bytes` (about 3000 a second), as kill -9 or a crash ends the program while it records.

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Audio/AudioFileOutput.h"

// Answers the pid of the killed process, which no longer runs.
inline pid_t recordAndGetKilled(const std::filesystem::path& url, double seconds, std::uintmax_t bytes) {
    namespace fs = std::filesystem;
    const pid_t child = fork();
    if (child == 0) {
        audio::AudioFileOutput output(audio::AacSettings{});
        output.startRecording(url, [](const fs::path&, std::optional<audio::AudioError>) {});
        std::vector<float> tone(std::size_t(seconds * 16000));
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = float(0.1 * std::sin(2 * M_PI * 440 * double(i) / 16000));
        for (std::size_t at = 0; at < tone.size(); at += 320) output.append(tone.data() + at, std::min<std::size_t>(320, tone.size() - at));
        const std::string part = "." + url.filename().string() + ".tmp-";
        for (int i = 0; i < 20000; ++i) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(url.parent_path(), error))
                if (entry.path().filename().string().starts_with(part) && entry.file_size(error) >= bytes) raise(SIGKILL);
            usleep(1000);
        }
        _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    return child;
}
