#include "QuilletCore/TextRules/VoiceCheck.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
}  // namespace

TEST(VoiceCheck, Background) {
    const std::pair<std::vector<float>, std::optional<float>> cases[] = {
        {{-95, -80, -80, -70, -30, -30}, -70.0f},
        {{-30, -20, -40, -50}, -30.0f},  // order of the frames does not matter
        {{}, std::nullopt},
        {{-95, -80, -80, -70}, std::nullopt},   // three left above -90 dB
        {{-90, -90, -90, -90}, std::nullopt},   // strictly above
        {{kNaN, kNaN, -80, -70, -60}, std::nullopt},
        {{-kInf, kInf, -50, -40, -30}, -30.0f},
    };
    for (const auto& [levels, expected] : cases) EXPECT_EQ(VoiceCheck::background(levels), expected);
}

TEST(VoiceCheck, SpeechSeconds) {
    const std::pair<std::vector<float>, double> cases[] = {
        {{-95, -80, -80, -70, -30, -30}, 0.06},
        {{-95, -95, -30, -30, -30}, 0.0},                      // no background
        {{-86, -85, -85, -85, -70, -59, -50}, 0.06},           // background -85: threshold -60, not -75
        {{-50, -50, -50, -50, -40, -39, kNaN}, 0.03},          // threshold -40, strictly above
        // Loud throughout (speech cut off mid-word, as a lost microphone leaves it): its background is
        // speech, and a frame above -30 dB counts from 3 dB above it, where 10 dB above found 0.12 s.
        {{-31, -29, -15, -13, -14, -18, -19, -23, -31, -25, -18}, 0.24},
        {{-31, -31, -31, -30.5f, -31, -30.5f, -31}, 0.0},      // a steady noise, however loud, is not
        {{-36, -35, -35, -34, -31, -29, -20}, 0.06},           // background -35: threshold -30, not -25
        {{-29, -29, -29, -29, -26, -25.5f}, 0.03},             // 3 dB above, strictly
    };
    for (const auto& [levels, seconds] : cases) EXPECT_NEAR(VoiceCheck::speechSeconds(levels, 0.03), seconds, 1e-9);
    EXPECT_DOUBLE_EQ(VoiceCheck::speechSeconds({-60, -60, -60, -20, -20}, 0.5), 1.0);
}

// A take its microphone's loss cut short may hold no pause: its background is then its speech, or digital
// silence (which has no level to count) before it. Of such a take a frame above -40 dB is speech whatever
// the background; a room's sound below that is still none.
TEST(VoiceCheck, SpeechSecondsOfATakeCutShort) {
    const struct {
        std::vector<float> levels;
        double whole, cutShort;
    } cases[] = {
        // Loud from end to end, background -22 dB: its loudest are under 3 dB above that.
        {{-24, -21, -21, -20, -19, -22, -23, -20, -21}, 0.0, 0.27},
        // Digital silence until the words came, then 0.15 s of them before the microphone went.
        {{-140, -140, -140, -140, -140, -140, -140, -140, -18, -15, -14, -16, -15}, 0.0, 0.15},
        {{-38, -36, -35, -37, -36, -35}, 0.0, 0.18},                 // a quiet voice, no pause
        {{-55, -54, -56, -55, -53, -54}, 0.0, 0.0},                  // the room alone
        {{-70, -70, -70, -45, -41, -39, -20}, 0.12, 0.12},           // with a pause: as any take
        {{-140, -140, -30, -25}, 0.0, 0.0},                          // no background
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(VoiceCheck::speechSeconds(c.levels, 0.03), c.whole, 1e-9) << c.levels.size() << " frames, whole";
        EXPECT_NEAR(VoiceCheck::speechSeconds(c.levels, 0.03, true), c.cutShort, 1e-9) << c.levels.size() << " frames";
    }
}

TEST(VoiceCheck, HintEcho) {
    const std::vector<std::string> hints{"Ferrandel", "Quist", "O'Brien", "caf" "e\xCC\x81"};
    const std::pair<std::string, bool> cases[] = {
        {"Ferrandel, Quist.", true},
        {"quist QUIST ferrandel", true},
        {"o brien", true},  // an apostrophe separates words here
        {"Caf" "e\xCC\x81!", true},
        {"cafe", false},
        {"Call Ferrandel", false},
        {"...", false},
        {"", false},
    };
    for (const auto& [text, echo] : cases) EXPECT_EQ(VoiceCheck::isHintEcho(text, hints), echo) << text;
    EXPECT_FALSE(VoiceCheck::isHintEcho("Ferrandel", {}));
    EXPECT_FALSE(VoiceCheck::isHintEcho("Ferrandel", {"", "--"}));
}
