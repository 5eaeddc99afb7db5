/*
 * Checks in-process, without starting the program, how a command line becomes a mode and how the
 * usage text and the panel mark come out. Parsing is pinned mainly by one table of argument lists,
 * each run through ProgramMode::parse and compared field by field; the pressed flag and the full
 * wording of one problem have a test of their own. The mark is checked by sampling pixels of the
 * rendered image. The tests share no state, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include "LiveWindow.h"
#include "Quillet/main/MenuBarMark.h"
#include "Quillet/main/ProgramMode.h"

namespace {

using Kind = ProgramMode::Kind;

// Precedence belongs to the modes, not to their place on the command line: "--screens a --gallery
// b" gives gallery with "b". Order counts only when a mode is repeated, where the first value
// stays. A malformed option beats a complete mode before it and even a later --help, as the "-x"
// row shows.
TEST(ProgramMode, FirstModeOfTheTableWins) {
    struct Row {
        std::vector<std::string> args;
        Kind kind;
        // The mode's value, the action's name for a shortcut, or the offending option for a usage
        // error.
        std::string argument;
        // Expected only when the application itself starts: with --mictest beside it, --autostart
        // leaves this false.
        bool autostart = false;
    };
    const Row table[] = {
        {{"quillet"}, Kind::app, ""},
        {{"quillet", "--gallery"}, Kind::usageError, "--gallery"},  // no value
        {{"quillet", "--screens", ""}, Kind::usageError, "--screens"},
        {{"quillet", "--mictest", "--bakeoff"}, Kind::usageError, "--bakeoff"},
        {{"quillet", "--gallery", "a", "--screens"}, Kind::usageError, "--screens"},
        {{"quillet", "--gallery", "out"}, Kind::gallery, "out"},
        {{"quillet", "--gallery", "--screens", "x"}, Kind::gallery, "--screens"},
        {{"quillet", "--screens", "a", "--gallery", "b"}, Kind::gallery, "b"},
        {{"quillet", "--gallery", "a", "--gallery", "b"}, Kind::gallery, "a"},
        {{"quillet", "--selftest", "--replay-guard"}, Kind::replayGuard, ""},
        {{"quillet", "--mictest", "--bakeoff", "r.md"}, Kind::bakeoff, "r.md"},
        {{"quillet", "--mictest"}, Kind::mictest, ""},
        {{"--selftest"}, Kind::app, ""},  // the program's own path is never an option
        {{"quillet", "--autostart"}, Kind::app, "", true},
        {{"quillet", "--autostart", "--mictest"}, Kind::mictest, ""},
        {{"quillet", "--help"}, Kind::help, ""},
        {{"quillet", "-h"}, Kind::help, ""},
        {{"quillet", "--selftest", "--help"}, Kind::help, ""},
        {{"quillet", "--version", "--screens", "x"}, Kind::version, ""},
        {{"quillet", "--gallery", "--help"}, Kind::gallery, "--help"},  // a value, whatever it looks like
        {{"quillet", "--bogus"}, Kind::usageError, "--bogus"},
        {{"quillet", "--screens", "out", "-x", "--help"}, Kind::usageError, "-x"},
        {{"quillet", "-"}, Kind::usageError, "-"},
        {{"quillet", "--Help"}, Kind::usageError, "--Help"},
        {{"quillet", "stray"}, Kind::app, ""},  // a word that is no option is passed over
        {{"quillet", "--shortcut", "push-to-talk", "press"}, Kind::shortcut, "push-to-talk"},
        {{"quillet", "--mictest", "--shortcut", "hands-free", "release"}, Kind::shortcut, "hands-free"},
        {{"quillet", "--shortcut"}, Kind::usageError, "--shortcut"},
        {{"quillet", "--shortcut", "cancel"}, Kind::usageError, "--shortcut"},           // no press or release
        {{"quillet", "--shortcut", "cancel", "down"}, Kind::usageError, "--shortcut"},
        {{"quillet", "--shortcut", "format-disk", "press"}, Kind::usageError, "--shortcut"},
    };
    for (const Row& r : table) {
        const ProgramMode m = ProgramMode::parse(r.args);
        // Compares two fields of the same result, so a problem text must come with a usage error
        // and with no other kind, whatever the row expects.
        EXPECT_EQ(m.problem.empty(), m.kind != Kind::usageError) << testing::PrintToString(r.args);
        EXPECT_EQ(m.kind, r.kind) << testing::PrintToString(r.args);
        EXPECT_EQ(m.argument, r.argument) << testing::PrintToString(r.args);
        EXPECT_EQ(m.autostart, r.autostart) << testing::PrintToString(r.args);
    }
}

TEST(ProgramMode, AShortcutSaysWhetherItsKeyWentDownOrUp) {
    EXPECT_TRUE(ProgramMode::parse({"quillet", "--shortcut", "paste-last", "press"}).pressed);
    EXPECT_FALSE(ProgramMode::parse({"quillet", "--shortcut", "push-to-talk", "release"}).pressed);
    // The table sees only "--shortcut" for a bad action; the sentence pinned here lists the
    // accepted ones, so a new action changes it too.
    EXPECT_EQ(ProgramMode::parse({"quillet", "--shortcut", "ptt", "press"}).problem,
              "--shortcut takes push-to-talk, hands-free, paste-last or cancel, not ptt");
}

TEST(ProgramMode, UsageListsEveryOption) {
    const std::string usage = usageText("quillet");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(usage.rfind("Usage: quillet ", 0), 0u) << usage;
    for (const char* option : {"--autostart", "--gallery FOLDER", "--screens FOLDER", "--bakeoff FILE", "--replay-guard",
                               "--mictest", "--selftest", "--help", "-h", "--version", "--shortcut ACTION press|release"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

TEST(MenuBarMark, TheBrandMarkInItsOwnColoursReadsOnLightAndDarkPanels) {
    // The sample points below are pixels of a 200-pixel mark; another size would move the parts
    // away from them.
    const QImage image = menuBarMarkImage(200);
    // qRgb has full alpha, so equality also requires the pixel to be opaque.
    EXPECT_EQ(image.pixel(100, 20), qRgb(0x3B, 0x3B, 0xDB));  // the tile
    EXPECT_EQ(image.pixel(60, 90), qRgb(255, 255, 255));      // the bubble
    EXPECT_EQ(image.pixel(100, 90), qRgb(0x3B, 0x3B, 0xDB));  // the cursor bar
    EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0);                  // outside the rounded corner
    // On each panel some part of the mark stands out by at least the 3:1 asked of graphics.
    for (const QRgb panel : {qRgb(255, 255, 255), qRgb(0xF0, 0xF0, 0xF0), qRgb(0x20, 0x20, 0x20), qRgb(0, 0, 0)}) {
        // The better of tile and bubble counts, since neither is enough everywhere. On white the
        // bubble has 1:1 and the tile about 7.4:1; on black the tile has only about 2.8:1 by the
        // WCAG formula, and the bubble's 21:1 carries the mark.
        double best = 0;
        for (const QRgb part : {image.pixel(100, 20), image.pixel(60, 90)}) best = std::max(best, live::contrast(part, panel));
        EXPECT_GE(best, 3.0) << std::hex << panel;
    }
}

}  // namespace
