/*
 * Connects the DevServices table to the program's real services and supplies the small helpers the
 * developer tools share. real() fills the table with lambdas that mostly forward to the cloud
 * client, the speech engines, the local language model or the keychain; running tools goes to
 * runTool(). The cloud lambdas share ownership of one client, so a copied table stays usable after
 * real() has returned.
 */
#include "Quillet/DevTools/DevServices.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "Platform/LanguageModel/LocalLanguageModel.h"
#include "Quillet/Dictation/DefaultSteps.h"
#include "Quillet/LocalWhisper/LocalWhisper.h"
#include "Quillet/OnDevice/OnDevice.h"
#include "Base/ChildEnvironment.h"
#include "Base/UnicodeText.h"
#include "Quillet/Prefs/Keychain.h"
#include "Quillet/Recorder/Recorder.h"

namespace devtools {

bool runTool(const std::string& executable, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The exec interface wants non-const pointers but doesn't write through them. They point into
    // the caller's strings, which stay alive until this function returns.
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    // The argument array must end with a null pointer.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Keeps a tool from reading what is typed on the console.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // Kept in a named local because the pointers for the launch are made from it and must be valid
    // during that call.
    std::vector<std::string> environment = childenvironment::entries();
    // posix_spawn returns the error number itself instead of setting errno. It takes the path as
    // given and doesn't search PATH.
    const int launched =
        posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), childenvironment::pointers(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    if (launched != 0) return false;

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal can interrupt the wait while the child is still running, so that case waits
        // again; other errors give up.
        if (errno != EINTR) return false;
    }
    // A tool killed by a signal has no exit status and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> aacArguments(const std::string& input, const std::string& output) {
    // The recorder's own format, so the checks send what a dictation sends.
    constexpr audio::AacSettings format = Recorder::format;
    // The order counts for ffmpeg: options after the input apply to the output. The bit rate is
    // written in thousands with the remainder dropped, so 64000 would become "64k". An existing
    // output file is overwritten.
    return {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", input,
            "-ac", std::to_string(format.channels), "-ar", std::to_string(format.sampleRate),
            "-c:a", "aac", "-b:a", std::to_string(format.bitRate / 1000) + "k", output};
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Going byte by byte is fine for UTF-8, because the bytes of a multi-byte character never
    // equal one of these ASCII characters.
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

std::string firstCharacters(std::string_view s, std::size_t limit) {
    const icu::UnicodeString u = text::toUtf16(s);
    std::size_t count = 0;
    // Starts at the end, so a text within the limit comes back whole.
    int32_t cut = u.length();
    text::forEachGrapheme(u, [&](int32_t start, int32_t) {
        // The character whose index equals the limit is the first one too many, and its start
        // becomes the cut. With limit 3, "abcde" is cut before "d". A limit of 0 gives an empty
        // text.
        if (count++ == limit && cut == u.length()) cut = start;
    });
    return text::toUtf8(u.tempSubString(0, cut));
}

}  // namespace devtools

DevServices DevServices::real(std::shared_ptr<const API::Client> cloud) {
    // Settled before the lambdas are made, since they copy this pointer.
    if (!cloud) cloud = API::shared();
    DevServices s;
    s.cleanup = [cloud](std::string_view raw, CleanupLevel level, Tone style, const std::vector<std::string>& words) {
        return cloud->cleanup(raw, level, style, words);
    };
    s.segments = [cloud](const std::filesystem::path& file, const std::optional<std::string>& language,
                         const std::vector<std::string>& hints) { return cloud->segments(file, language, hints); };
    // Needs no client, as the call is made on the class itself.
    s.accept = [](const std::vector<API::Segment>& segments, const std::vector<std::string>& hints) {
        return API::accept(segments, hints);
    };
    s.hosted = [cloud] { return cloud->hosted(); };
    s.hasInvite = [cloud] { return cloud->hasInvite(); };
    s.hostedBase = [cloud] { return cloud->hostedBase(); };
    s.keychainGet = [](const std::string& account) { return Keychain::get(account); };
    s.speechSeconds = [](const std::filesystem::path& file) { return Recorder::speechSeconds(file); };
    s.localIsDownloaded = [] { return LocalWhisper::isDownloaded(); };
    s.localLoad = [](const std::function<void(double)>& progress) { LocalWhisper::load(progress); };
    s.localTranscribe = [](const std::filesystem::path& file, const std::optional<std::string>& language,
                           const std::vector<std::string>& hints) {
        return LocalWhisper::transcribe(file, language, hints);
    };
    // The language is fixed to English, since the table's signature has no language to pass.
    s.systemTranscribe = [](const std::filesystem::path& file, const std::vector<std::string>& hints) {
        return OnDevice::transcribe(file, std::string("en"), hints);
    };
    s.cleanupProblem = [] { return OnDevice::probeCleanupProblem(); };
    s.languageModelAvailability = [] {
        using lm::Availability;
        // The endpoint is read from the environment at each call, not when the table is built.
        switch (lm::availability(lm::Endpoint::fromEnvironment(), std::chrono::seconds(2))) {
        case Availability::available: return std::string("available");
        case Availability::notEligible: return std::string("not available (its address is not on this computer)");
        case Availability::notEnabled: return std::string("not available (no local language model server answers)");
        case Availability::modelNotReady: return std::string("not available (its model isn't downloaded yet)");
        // Leaves the switch for the general answer after it, which also serves a value that no
        // case names.
        case Availability::unavailable: break;
        }
        return std::string("not available");
    };
    // The clean-up step is built once, here, and kept inside the lambda; later calls reuse it with
    // the same cloud client and pass an empty last argument.
    s.localCleanup = [local = dictation_steps::cleanup([] { return true; }, cloud)](
                         const std::string& raw, CleanupLevel level, Tone style,
                         const std::vector<std::string>& words) { return local(raw, level, style, words, {}); };
    s.run = devtools::runTool;
    // The starting point of this clock is arbitrary, so only differences between two readings mean
    // anything. Changing the system time doesn't disturb them.
    s.now = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    s.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    // The table doesn't own its streams; these two last as long as the program.
    s.out = &std::cout;
    s.err = &std::cerr;
    return s;
}
