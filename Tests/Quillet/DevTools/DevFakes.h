/*
 * Lets the developer tools run without network, speech programs or real time. A test fills in the
 * tables and the clock, calls services() and may then replace single functions in the result; what
 * the tools print and start is left in the object for checking afterwards.
 */
#pragma once
// Scripted services for the developer tools: a clock that only moves when told (or slept), answers
// from tables, and the console captured.

#include <map>
#include <sstream>
#include <string>

#include "Quillet/DevTools/DevServices.h"

// The functions handed out by services() capture this object's address, so it must outlive them
// and must not be copied or moved while they are in use.
struct FakeDev {
    double clock = 0;
    double tick = 0;  // added to the clock on every reading
    std::ostringstream out, err;
    std::map<std::string, std::string> cleaned;  // said -> answer
    std::vector<std::vector<std::string>> ran;   // every child process started, executable first

    DevServices services() {
        DevServices s;
        // The level, tone and words are ignored; the raw text alone picks the answer. A text
        // without an entry throws, so a forgotten answer shows up as a failed check instead of
        // passing as empty.
        s.cleanup = [this](std::string_view raw, CleanupLevel, Tone, const std::vector<std::string>&) {
            const auto found = cleaned.find(std::string(raw));
            if (found == cleaned.end()) throw APIError("No answer scripted.", false);
            return found->second;
        };
        s.segments = [](const std::filesystem::path&, const std::optional<std::string>&,
                        const std::vector<std::string>&) -> std::vector<API::Segment> {
            throw APIError("No transcription scripted.", false);
        };
        s.accept = API::accept;
        s.hosted = [] { return false; };
        s.hasInvite = [] { return true; };
        // The tools show the host from this address.
        s.hostedBase = [] { return std::string("http://127.0.0.1:9/"); };
        s.keychainGet = [](const std::string&) { return std::optional<std::string>("key"); };
        s.speechSeconds = [](const std::filesystem::path&) { return 1.0; };
        s.localIsDownloaded = [] { return false; };
        s.localLoad = [](const std::function<void(double)>&) {};
        s.localTranscribe = [](const std::filesystem::path&, const std::optional<std::string>&,
                               const std::vector<std::string>&) { return std::string(); };
        s.systemTranscribe = [](const std::filesystem::path&, const std::vector<std::string>&) { return std::string(); };
        // A filled optional means the local model can't be used, so a test of the local step has
        // to replace this with an empty one.
        s.cleanupProblem = [] { return std::optional<std::string>("No local model here."); };
        s.languageModelAvailability = [] { return std::string("not available (test)"); };
        s.localCleanup = [](const std::string&, CleanupLevel, Tone, const std::vector<std::string>&) {
            return std::string();
        };
        // The call is recorded before it is refused, so a test can see what would have been
        // started. Returning false makes recordings fail unless a test replaces this.
        s.run = [this](const std::string& exe, const std::vector<std::string>& args) {
            std::vector<std::string> call{exe};
            call.insert(call.end(), args.begin(), args.end());
            ran.push_back(call);
            return false;
        };
        // The tick is added first and the new time returned, so with a tick of 1 two readings in a
        // row differ by 1.
        s.now = [this] { return clock += tick; };
        // Sleeping returns at once but moves the clock, so waits show up in measured times.
        s.sleep = [this](double seconds) { clock += seconds; };
        s.out = &out;
        s.err = &err;
        return s;
    }
};
