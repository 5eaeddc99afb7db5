#pragma once
// What the self-test and the bake-off call, as one table of functions: the real services by default
// (`DevServices::real()`), scripted ones in tests, so the rules and every printed line can be checked
// with no network, no tools and no model.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Quillet/API/API.h"
#include "QuilletCore/CleanupLevel.h"
#include "QuilletCore/Tone.h"

struct DevServices {
    // The cloud client.
    std::function<std::string(std::string_view raw, CleanupLevel level, Tone style, const std::vector<std::string>& words)>
        cleanup;
    std::function<std::vector<API::Segment>(const std::filesystem::path& file, const std::optional<std::string>& language,
                                            const std::vector<std::string>& hints)>
        segments;
    std::function<std::string(const std::vector<API::Segment>&, const std::vector<std::string>& hints)> accept;
    std::function<bool()> hosted;
    std::function<bool()> hasInvite;  // the relay has an invite code to go with
    std::function<std::string()> hostedBase;
    std::function<std::optional<std::string>(const std::string& account)> keychainGet;

    // Seconds of speech in a recording, as the dictation's voice check measures them.
    std::function<double(const std::filesystem::path&)> speechSeconds;

    // Our own Whisper engine: whether its model is on disk, loading it (with the download's completed
    // fraction), and transcribing a file. load and transcribe throw on failure.
    std::function<bool()> localIsDownloaded;
    std::function<void(const std::function<void(double)>& progress)> localLoad;
    std::function<std::string(const std::filesystem::path&, const std::optional<std::string>& language,
                              const std::vector<std::string>& hints)>
        localTranscribe;

    // The system's offline recognizer; throws on failure.
    std::function<std::string(const std::filesystem::path&, const std::vector<std::string>& hints)> systemTranscribe;

    // The local language model: why it can't be used right now (nothing when it can), its availability
    // in words for the report ("available", "not available (why)"), and the dictation's own local
    // clean-up step (the same instructions and examples); throws on failure.
    std::function<std::optional<std::string>()> cleanupProblem;
    std::function<std::string()> languageModelAvailability;
    std::function<std::string(const std::string& raw, CleanupLevel level, Tone style,
                              const std::vector<std::string>& words)>
        localCleanup;

    // Runs an executable with exactly these arguments (no shell), standard error to /dev/null,
    // standard output on the console; true when it exits with status 0.
    std::function<bool(const std::string& executable, const std::vector<std::string>& arguments)> run;

    // Seconds on a monotonic clock, and a pause.
    std::function<double()> now;
    std::function<void(double seconds)> sleep;

    std::ostream* out = nullptr;
    std::ostream* err = nullptr;

    // The program's own services; our own Whisper engine through the application's adapter. The cloud
    // calls go to `cloud` (API::shared() when null).
    static DevServices real(std::shared_ptr<const API::Client> cloud = nullptr);
};

namespace devtools {

// Starts the executable with an argument list through posix_spawn, waits for it, and answers
// whether it exited with status 0. Never involves a shell; a launch failure answers false. The tool
// gets the environment every child gets (Base/ChildEnvironment.h).
bool runTool(const std::string& executable, const std::vector<std::string>& arguments);

// ffmpeg's arguments that turn a WAV file into an AAC recording of the recorder's format.
std::vector<std::string> aacArguments(const std::string& input, const std::string& output);

// The text between double quotes, with backslashes before quotes and backslashes, and line feed,
// carriage return and tab written as \n, \r and \t.
std::string quoted(std::string_view text);

// The first `limit` user-perceived characters of a text.
std::string firstCharacters(std::string_view text, std::size_t limit);

}  // namespace devtools
