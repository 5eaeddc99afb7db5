#pragma once
// The cloud client: speech to text and clean-up, either with the user's own provider keys or through
// the hosted relay with an invite code, and the relay's invite check. A client gets its endpoints, key
// source and settings source at construction; the program's one is API::shared(), and tests make their
// own. Every call blocks on the caller's worker thread, never the main thread, keeps no state between
// calls, ends with CancellationError as soon as its stop token is requested, and is bounded as a whole:
// its time-out (60 s for a transcription, 15 s for the invite check, the clean-up time-out below) plus
// the time its upload takes at 512 kbit/s, however slowly the answer comes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Quillet/API/APIError.h"
#include "Quillet/Prefs/PrefsSnapshot.h"
#include "QuilletCore/CleanupLevel.h"
#include "QuilletCore/Tone.h"

// Base addresses of the three services: https, or plain http to a loopback host (tests). The
// defaults are build settings (QUILLET_RELAY_BASE, QUILLET_SPEECH_BASE, QUILLET_CLEANUP_BASE).
struct CloudEndpoints {
    std::string relay;    // the hosted relay
    std::string speech;   // the speech-to-text provider's API host
    std::string cleanup;  // the clean-up provider's API host

    static CloudEndpoints defaults();
};

struct API {
    struct Segment {
        std::string text;
        double logprob = 0;  // average log probability; 0 when the answer gave none
        bool operator==(const Segment&) const = default;
    };

    // Answers the secret stored for a keychain account ("groq", "anthropic", "invite"), if any.
    using KeySource = std::function<std::optional<std::string>(const std::string& account)>;
    // Answers the cloud-source setting; called at the start of every request, off the main thread, so it
    // must read a thread-safe copy of the settings.
    using CloudSourceReader = std::function<CloudSource()>;

    // What a client works with, given once at construction.
    struct Services {
        CloudEndpoints endpoints = CloudEndpoints::defaults();
        KeySource keys = {};                 // no key source: every account answers nothing
        CloudSourceReader cloudSource = {};  // no reader: hosted
        // Replaces every request's time-out, and its bound on the whole exchange, when set (tests that
        // script a server which never answers or trickles its answer).
        std::optional<std::chrono::milliseconds> timeout = {};

        // The program's own: the build's endpoints, the keychain, the settings' thread-safe snapshot.
        static Services program();
    };

    // One cloud client. Callable from any thread at once: it holds only what it was given.
    class Client {
    public:
        // Throws std::invalid_argument for an endpoint that is neither https nor http to a loopback host.
        explicit Client(Services services);

        // The segments of the recording's transcription. `language` is sent when given; the hints
        // (vocabulary) are sent joined with ", " and cut to 600 characters when there are any.
        // Throws APIError; a file that cannot be read throws std::system_error.
        std::vector<Segment> segments(const std::filesystem::path& file, const std::optional<std::string>& language,
                                      const std::vector<std::string>& hints, std::stop_token stop = {}) const;

        // The transcript edited by the language model (possibly empty). Throws APIError.
        std::string cleanup(std::string_view raw, CleanupLevel level, Tone style, const std::vector<std::string>& words,
                            std::stop_token stop = {}) const;

        // Asks the relay whether the invite code is valid (sent unchanged); answers the holder's name,
        // or "there". Throws APIError, with the relay's own sentence when it gives one.
        std::string checkInvite(const std::string& code, std::stop_token stop = {}) const;

        // True when requests go through the relay: TAVRO_INVITE is set, or the cloud source is hosted.
        bool hosted() const;
        // True when the relay has an invite code to go with: TAVRO_INVITE, or the one stored.
        bool hasInvite() const;
        std::string hostedBase() const { return services_.endpoints.relay; }
        const CloudEndpoints& endpoints() const { return services_.endpoints; }

    private:
        Services services_;
    };

    // The program's client (Services::program()), made on first use and kept for the process. The
    // static calls below forward to it.
    static const std::shared_ptr<const Client>& shared();

    static std::vector<Segment> segments(const std::filesystem::path& file, const std::optional<std::string>& language,
                                         const std::vector<std::string>& hints, std::stop_token stop = {}) {
        return shared()->segments(file, language, hints, stop);
    }
    static std::string cleanup(std::string_view raw, CleanupLevel level, Tone style, const std::vector<std::string>& words,
                               std::stop_token stop = {}) {
        return shared()->cleanup(raw, level, style, words, stop);
    }
    static std::string checkInvite(const std::string& code, std::stop_token stop = {}) {
        return shared()->checkInvite(code, stop);
    }
    static bool hosted() { return shared()->hosted(); }
    static std::string hostedBase() { return shared()->hostedBase(); }
    // True when TAVRO_INVITE gives the invite code: every request then goes through the relay with it,
    // whatever code or keys are stored.
    static bool inviteFromEnvironment();

    // The text to use: confident segments only, and nothing for an unsure echo of the hints.
    static std::string accept(const std::vector<Segment>& segments, const std::vector<std::string>& hints);
    // The clean-up time-out with the user's own key: words / 40 + 4 seconds, at most 30 (the relay
    // gets 2 seconds more).
    static std::chrono::milliseconds cleanupTimeout(int words);
};
