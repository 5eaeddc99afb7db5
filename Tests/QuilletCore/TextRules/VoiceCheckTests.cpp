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
