#pragma once
// Measures that keep silence and echoed hints out of the transcript.

#include <optional>
#include <string_view>
#include <vector>
#include <string>

struct VoiceCheck {
    // The least amount of speech, in seconds, for which a recording is transcribed.
    static constexpr double minimumSeconds = 0.15;

    // A take that is loud throughout, speech from its first frame to its last (a microphone lost
    // mid-word), has no quiet frame to find its background in: what passes for its background is speech
    // too. So a frame louder than this (dBFS) needs to stand out from the background by only
    // loudMargin dB; a steady noise, however loud, still does not.
    static constexpr float speechLevel = -30.0f;
    static constexpr float loudMargin = 3.0f;

    // A take cut short by its microphone going away may end before any pause, so its background may be
    // the speech alone, and sooner that than a fan's hum: a frame of it louder than this (dBFS) is speech
    // whatever its background. A room's own sound is quieter.
    static constexpr float cutShortLevel = -40.0f;

    // Seconds of speech: frames louder than the background by more than 10 dB (and louder than -60 dB),
    // or louder than speechLevel and than the background by more than loudMargin; of a take `cutShort`,
    // also the frames louder than cutShortLevel. 0 when there is no background.
    static double speechSeconds(const std::vector<float>& frameDB, double frameSeconds, bool cutShort = false);

    // The background level in dBFS: the third-quietest frame above -90 dB, or nothing with fewer than
    // four such frames.
    static std::optional<float> background(const std::vector<float>& frameDB);

    // True when every word of `text` is a word of one of the hints (a transcript that only repeats the
    // vocabulary it was given). False when the text or the hints have no words.
    static bool isHintEcho(std::string_view text, const std::vector<std::string>& hints);
};
