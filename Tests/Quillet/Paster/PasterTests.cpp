// The paster's decisions that need no desktop: the leading space, the category table, the terminal list,
// and what a paste does without a display.
#include <cstdlib>

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "PasteAnywhere.h"

#include "Quillet/Paster/FrontApp.h"
#include "Quillet/Paster/Paster.h"

namespace {

// One row of the leading-space table; `count` is kept apart from `before` so that a row can
// describe a field shorter than its caret position claims.
struct SpaceCase {
    const char32_t* before;  // the field's text up to the caret (code points)
    int64_t count;           // characters in the field; -1: as many as `before`
    bool expected;
};

// Each row is turned into the FocusedText that accessibility would report, so the rule is checked
// with no field on screen.
TEST(PasterTest, LeadingSpaceFollowsTheCharacterBeforeTheCaret) {
    // Opening brackets, quotes, white space and an emoji before the caret take no space, while
    // letters, a full stop and a closing bracket do. The last row shows that the character alone
    // does not decide: "hello" wants a space at 5 of 5 characters, but not with the caret at 5 in
    // a field of 3.
    const SpaceCase cases[] = {
        {U"hello", -1, true},      {U"hello ", -1, false},   {U"", -1, false},        {U"(", -1, false},
        {U"[", -1, false},         {U"{", -1, false},        {U"\"", -1, false},      {U"'", -1, false},
        {U"\u201C", -1, false},    {U"\u2018", -1, false},   {U"line\n", -1, false},  {U"tab\t", -1, false},
        {U"nbsp\u00A0", -1, false}, {U"hi\U0001F600", -1, false}, {U"done.", -1, true}, {U"x)", -1, true},
        {U"\u00E9", -1, true},     {U"hello", 3, false},  // caret past the end of the field
    };
    for (const auto& c : cases) {
        const std::u32string before(c.before);
        accessibility::FocusedText f;
        // Positions count code points, which is why the rows are char32_t: "hi" and an emoji give
        // location 3, and back() is the whole emoji, not half of a surrogate pair.
        f.location = int64_t(before.size());
        f.characterCount = c.count < 0 ? f.location : c.count;
        // At the start of a field there is no character to report, and back() on an empty string
        // is undefined, so 0 stands for none.
        f.previous = before.empty() ? 0 : before.back();
        EXPECT_EQ(Paster::needsLeadingSpace(f), c.expected) << "before caret: U+" << std::hex << uint32_t(f.previous)
                                                            << " at " << std::dec << f.location;
    }
    // With no focused text known, no space is added.
    EXPECT_FALSE(Paster::needsLeadingSpace(std::nullopt));
}

// Identifiers match whole, not by prefix and without trimming: "com.slack.Slack" is work, but
// "slackware" and "slack " with its trailing space fall to other, as do an empty and a missing
// identifier.
TEST(FrontAppTest, CategoryTableIsExactAfterLowerCasing) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"slack", "work"},           {"com.slack.Slack", "work"},  {"teams-for-linux", "work"},
        {"org.gnome.Evolution", "email"}, {"thunderbird", "email"}, {"mailspring", "email"},
        {"signal", "personal"},      {"org.telegram.desktop", "personal"}, {"discord", "personal"},
        {"slack ", "other"},         {"slackware", "other"},       {"gedit", "other"},
        {"", "other"},               {std::nullopt, "other"},
    };
    for (const auto& [id, category] : cases) EXPECT_EQ(toText(FrontApp::category(id)), category) << id.value_or("(none)");
}

// With only WM_CLASS set, the class becomes the name and the instance the identifier. The GTK
// application id and the leader's name then take precedence over them, and the category stays
// email because both identifiers are in the table.
TEST(FrontAppTest, IdentifierAndNameFromTheWindow) {
    x11::WindowInfo w;
    w.wmInstance = "evolution";
    w.wmClass = "Evolution";
    EXPECT_EQ(FrontApp::describe(w), (FrontApp::Info{"Evolution", "evolution", AppCategory::email}));
    w.gtkApplicationId = "org.gnome.Evolution";
    w.leaderName = "Evolution Mail";
    EXPECT_EQ(FrontApp::describe(w), (FrontApp::Info{"Evolution Mail", "org.gnome.Evolution", AppCategory::email}));
    EXPECT_EQ(FrontApp::describe(x11::WindowInfo{}), (FrontApp::Info{std::nullopt, std::nullopt, AppCategory::other}));
    EXPECT_EQ(FrontApp::describe(std::nullopt), (FrontApp::Info{std::nullopt, std::nullopt, AppCategory::other}));
}

// By either of WM_CLASS's names, as the terminals set them.
TEST(FrontAppTest, PasteKeysByEitherLowerCaseNameOfTheClass) {
    using K = platform::PasteKeys;
    const struct {
        // Both are set or both are nullopt: nullopt means no window at all, while "" is a window
        // that leaves that name empty.
        std::optional<const char*> instance, cls;
        K keys;
    } cases[] = {
        {"xterm", "XTerm", K::shiftInsert},  {"uxterm", "UXTerm", K::shiftInsert}, {"urxvt", "URxvt", K::shiftInsert},
        {"gnome-terminal-server", "Gnome-terminal", K::ctrlShiftV}, {"", "Gnome-terminal", K::ctrlShiftV},
        {"gnome-terminal-server", "", K::ctrlShiftV}, {"kitty", "kitty", K::ctrlShiftV},
        {"st-256color", "st-256color", K::ctrlShiftV}, {"Alacritty", "Alacritty", K::ctrlShiftV},
        {"sakura", "Sakura", K::ctrlShiftV}, {"lxterminal", "Lxterminal", K::ctrlShiftV},
        {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", K::ctrlShiftV}, {"gedit", "Gedit", K::ctrlV},
        {"", "", K::ctrlV}, {std::nullopt, std::nullopt, K::ctrlV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.instance.value_or("(no window)")) + ", " + c.cls.value_or(""));
        std::optional<x11::WindowInfo> window;
        // This creates the window, so it must come before the instance is written through `window`
        // below.
        if (c.cls) window.emplace().wmClass = *c.cls;
        if (c.instance) window->wmInstance = *c.instance;
        EXPECT_EQ(FrontApp::pasteKeys(window), c.keys);
        // The same keys must come out through the Info overload; without a window, `app.window`
        // keeps its default and the plain Ctrl+V is expected.
        FrontApp::Info app;
        if (window) app.window = *window;
        EXPECT_EQ(FrontApp::pasteKeys(app), c.keys) << "named in the application's description";
    }
}

// The chord follows the window found, however it was named: a terminal named by KWin's report, the
// compositor's list or the accessibility bus gets its own keys; no window, or none told, the plain chord.
TEST(FrontAppTest, PasteKeysFollowTheWindowHoweverItWasNamed) {
    using K = platform::PasteKeys;
    // Only the class is set, so the X11 row matches by that name alone.
    x11::WindowInfo xterm;
    xterm.wmClass = "XTerm";
    const struct {
        const char* name;
        // Each row stores a different alternative here, and pasteKeys has to find the terminal's
        // name in whichever one it holds.
        FrontApp::Window window;
        K keys;
    } cases[] = {
        {"X11 window", xterm, K::shiftInsert},
        {"toplevel", wl::Toplevel{1, "foot", "~"}, K::ctrlShiftV},
        {"KWin's report", wl::ReportedWindow{"{1}", "Konsole", "org.kde.konsole", 42}, K::ctrlShiftV},
        {"KWin's report, X11 class", wl::ReportedWindow{"{2}", "xterm", "xterm", 43}, K::shiftInsert},
        {"accessible window", accessibility::ActiveWindow{44, "gnome-terminal-server", ":1.2", "/w"}, K::ctrlShiftV},
        {"KWin's report, an editor", wl::ReportedWindow{"{3}", "Notes", "org.kde.kwrite", 45}, K::ctrlV},
        {"no window", FrontApp::NoWindow{}, K::ctrlV},
        {"not told", FrontApp::Untold{}, K::ctrlV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrontApp::Info app;
        app.window = c.window;
        EXPECT_EQ(FrontApp::pasteKeys(app), c.keys);
    }
}

TEST(PasterTest, WithoutADisplayTheTextStaysOnTheClipboard) {
    ::unsetenv("DISPLAY");
    // QGuiApplication keeps references to argc and argv, so they must outlive it.
    static int argc = 1;
    static char name[] = "PasterTests";
    static char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);  // offscreen (set by the test's environment)
    // A known earlier text lets the checks below tell "hi" left in place from "before" being put
    // back.
    QGuiApplication::clipboard()->setText("before");
    // False says that nothing was pasted, yet the text must still be there for the user to paste
    // by hand.
    EXPECT_FALSE(pasteAnywhere("hi", QGuiApplication::clipboard()));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "hi");
    // With no display to ask, the front application is described just as when there is no window.
    EXPECT_EQ(FrontApp::current(), (FrontApp::Info{std::nullopt, std::nullopt, AppCategory::other}));
}

}  // namespace
