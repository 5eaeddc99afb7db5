#include <gtest/gtest.h>

#include "Quillet/main/MenuBarMark.h"
#include "Quillet/main/ProgramMode.h"

namespace {

using Kind = ProgramMode::Kind;

TEST(ProgramMode, FirstModeOfTheTableWins) {
    struct Row {
        std::vector<std::string> args;
        Kind kind;
        std::string argument;
    };
    const Row table[] = {
        {{"quillet"}, Kind::app, ""},
        {{"quillet", "--gallery"}, Kind::app, ""},  // no value: passed over
        {{"quillet", "--gallery", "out"}, Kind::gallery, "out"},
        {{"quillet", "--gallery", "--screens", "x"}, Kind::gallery, "--screens"},
        {{"quillet", "--screens", "a", "--gallery", "b"}, Kind::gallery, "b"},
        {{"quillet", "--gallery", "a", "--gallery", "b"}, Kind::gallery, "a"},
        {{"quillet", "--selftest", "--replay-guard"}, Kind::replayGuard, ""},
        {{"quillet", "--selftest", "--bakeoff"}, Kind::selftest, ""},
        {{"quillet", "--mictest", "--bakeoff", "r.md"}, Kind::bakeoff, "r.md"},
        {{"quillet", "--mictest"}, Kind::mictest, ""},
        {{"--selftest"}, Kind::app, ""},  // the program's own path is never an option
    };
    for (const Row& r : table) {
        const ProgramMode m = ProgramMode::parse(r.args);
        EXPECT_EQ(m.kind, r.kind) << testing::PrintToString(r.args);
        EXPECT_EQ(m.argument, r.argument) << testing::PrintToString(r.args);
    }
}

TEST(MenuBarMark, BubbleWithTheBarPunchedOut) {
    const QImage image = menuBarMarkImage(72);  // four times the panel size
    EXPECT_EQ(qAlpha(image.pixel(36, 29)), 0);    // inside the bar
    EXPECT_EQ(qAlpha(image.pixel(12, 29)), 255);  // the bubble
    EXPECT_EQ(qAlpha(image.pixel(65, 64)), 0);    // outside, bottom right
    EXPECT_GT(qAlpha(image.pixel(21, 55)), 0);    // the tail, below the bubble
}

}  // namespace
