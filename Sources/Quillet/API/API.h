#pragma once
// The cloud client: speech to text and clean-up, either with the user's own provider keys or through
// the hosted relay with an invite code, and the relay's invite check. Every call blocks on the
// caller's worker thread, never the main thread, keeps no state between calls, and ends with
// CancellationError as soon as its stop token is requested.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Quillet/API/APIError.h"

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
    // Answers the cloud-source setting ("own" or "hosted"); called at the start of every request,
    // off the main thread, so it must read a thread-safe copy of the settings.
    using CloudSourceReader = std::function<std::string()>;

    // The segments of the recording's transcription. `language` is sent when given; the hints
    // (vocabulary) are sent joined with ", " and cut to 600 characters when there are any.
    // Throws APIError; a file that cannot be read throws std::system_error.
    static std::vector<Segment> segments(const std::filesystem::path& file, const std::optional<std::string>& language,
                                         const std::vector<std::string>& hints, std::stop_token stop = {});
    // The text to use: confident segments only, and nothing for an unsure echo of the hints.
    static std::string accept(const std::vector<Segment>& segments, const std::vector<std::string>& hints);

    // The transcript edited by the language model (possibly empty). Throws APIError.
    static std::string cleanup(std::string_view raw, std::string_view level, std::string_view style,
                               const std::vector<std::string>& words, std::stop_token stop = {});

    // Asks the relay whether the invite code is valid (sent unchanged); answers the holder's name,
    // or "there". Throws APIError, with the relay's own sentence when it gives one.
    static std::string checkInvite(const std::string& code, std::stop_token stop = {});

    // True when requests go through the relay: TAVRO_INVITE is set, or the cloud source is "hosted".
    static bool hosted();
    static std::string hostedBase();
    // The clean-up time-out with the user's own key: words / 40 + 4 seconds, at most 30 (the relay
    // gets 2 seconds more).
    static std::chrono::milliseconds cleanupTimeout(int words);

    // Wiring for tests. Keys come from Keychain::get and the cloud source from PrefsSnapshot::current()
    // unless replaced (nullptr restores them). setEndpoints throws std::invalid_argument for a base
    // that is neither https nor http to a loopback host.
    static void setEndpoints(const CloudEndpoints& endpoints);
    static CloudEndpoints endpoints();
    static void setKeySource(KeySource keys);
    static void setCloudSource(CloudSourceReader source);
    // Replaces every request's time-out (tests only; nullopt restores the real ones).
    static void setTimeoutOverride(std::optional<std::chrono::milliseconds> timeout);
};
